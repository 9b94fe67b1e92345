/*
 * Builds the data the router and loader tests start from. fixture_json returns the raw document,
 * and fixture_store parses that text and loads it through SimStore::from_json. The text and the
 * store are offered separately because the load tests edit the parsed document before loading it.
 */
#pragma once
// A small data set with the awkward cases the query engine must get right: a quote in a name, an
// ampersand in a company, date-times written with different offsets, null e-mail and area.

#include <boost/json/parse.hpp>

#include "sim_store.hpp"

namespace castwell_sim::test {

// Each of these UIDs matches an entry in the document below. A test that builds a cardholder from
// them therefore names a type, group or area the store knows, and ann_uid is the first cardholder.
inline constexpr const char* visitor_type = "22222222-2222-2222-2222-222222222222";
inline constexpr const char* anytime_group = "aaf86a73-5a95-4f32-9208-6fe1ef3ff89b";
inline constexpr const char* outside_area = "00000000-0000-0000-0000-100000000001";
inline constexpr const char* car_park_area = "00000000-0000-0000-0000-100000000003";
inline constexpr const char* ann_uid = "a0000000-0000-4000-8000-000000000001";

// There are four cardholders, each with gaps the engine must handle. Bob has a null e-mail and no
// status. Cleo has a start date but no end date. Dan has no dates, no cards and a null inside
// area. The tests rely on this set: two cardholders are in Outside or Car Park, and a count over
// all of them is 4. The admin/secret account is the login RouterTest uses. Cardholders created
// later are placed in the area named by newCardholderAreaUID, which is Outside.
inline const char* fixture_json() {
  return R"({
  "accounts": [{"username": "admin", "password": "secret"}],
  "areas": [
    {"uid": "00000000-0000-0000-0000-100000000001", "name": "Outside"},
    {"uid": "00000000-0000-0000-0000-100000000002", "name": "Reception"},
    {"uid": "00000000-0000-0000-0000-100000000003", "name": "Car Park"}],
  "securityGroups": [
    {"uid": "aaf86a73-5a95-4f32-9208-6fe1ef3ff89b", "name": "Anytime Anywhere"},
    {"uid": "5c7a2d91-1e4b-4f60-8d3a-9b2e6f1c0a22", "name": "Visitors"}],
  "cardholderTypes": [
    {"uid": "22222222-2222-2222-2222-222222222222", "typeName": "Visitor"},
    {"uid": "11111111-1111-1111-1111-111111111111", "typeName": "Employee"}],
  "customizedFields": ["visitor_sig", "host_sig", "nda_agreed"],
  "newCardholderAreaUID": "00000000-0000-0000-0000-100000000001",
  "cardholders": [
    {"uid": "a0000000-0000-4000-8000-000000000001", "firstName": "Ann", "lastName": "O'Brien",
     "status": "Active", "fromDateValid": "2024-05-01T09:00:00Z", "isFromDateActive": true,
     "toDateValid": "2024-05-31T17:00:00Z", "isToDateActive": true, "photo": "QUJD",
     "lastPassDate": "2024-05-02T08:00:00Z",
     "cardholderTypeUID": "22222222-2222-2222-2222-222222222222",
     "securityGroupUID": "5c7a2d91-1e4b-4f60-8d3a-9b2e6f1c0a22",
     "insideAreaUID": "00000000-0000-0000-0000-100000000002",
     "cards": [{"cardCode": "1A2B3C4D", "description": "Visitor Card"}],
     "cardholderPersonalDetail": {"email": "ann@acme.example", "company": "Acme & Sons"},
     "cardholderCustomizedField": {"visitor_sig": "QUJD", "host_sig": "REVG", "nda_agreed": true}},
    {"uid": "a0000000-0000-4000-8000-000000000002", "firstName": "Bob", "lastName": "Lee",
     "fromDateValid": "2024-05-01T10:30:00+02:00", "isFromDateActive": true,
     "toDateValid": "2024-06-30T00:00:00Z", "isToDateActive": true,
     "cardholderTypeUID": "22222222-2222-2222-2222-222222222222",
     "securityGroupUID": "aaf86a73-5a95-4f32-9208-6fe1ef3ff89b",
     "insideAreaUID": "00000000-0000-0000-0000-100000000001",
     "cards": [{"cardCode": "00000B0B", "description": "Visitor Card"}],
     "cardholderPersonalDetail": {"email": null, "company": "Initech"}},
    {"uid": "a0000000-0000-4000-8000-000000000003", "firstName": "Cleo", "lastName": "Ng",
     "cardholderIdNumber": "E1001", "fromDateValid": "2019-01-01T00:00:00Z",
     "cardholderTypeUID": "11111111-1111-1111-1111-111111111111",
     "securityGroupUID": "5c7a2d91-1e4b-4f60-8d3a-9b2e6f1c0a22",
     "insideAreaUID": "00000000-0000-0000-0000-100000000003",
     "cards": [{"cardCode": "C1E0C1E0", "description": "Staff Card"}],
     "cardholderPersonalDetail": {"email": "cleo@brightwater.example", "company": "Brightwater"}},
    {"uid": "a0000000-0000-4000-8000-000000000004", "firstName": "Dan", "lastName": "Brown",
     "cardholderTypeUID": "11111111-1111-1111-1111-111111111111",
     "securityGroupUID": "5c7a2d91-1e4b-4f60-8d3a-9b2e6f1c0a22",
     "insideAreaUID": null,
     "cards": [],
     "cardholderPersonalDetail": {"email": "dan@brightwater.example", "company": "Brightwater"}}]
})";
}

// The text is parsed again on each call. boost::json::parse throws on malformed text, so the
// document above must stay valid JSON.
inline SimStore fixture_store() { return SimStore::from_json(boost::json::parse(fixture_json())); }

}  // namespace castwell_sim::test
