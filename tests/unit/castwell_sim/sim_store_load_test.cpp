// Loading the data file: the shipped demo set loads, and a broken file is refused with a message that
// names the member at fault.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>

#include "sim_fixture.hpp"

namespace castwell_sim {
namespace {

namespace json = boost::json;

// Sets the member a JSON pointer names, adding it to its object when missing.
void set_member(json::value& doc, const std::string& pointer, const json::value& value) {
  // Splits the pointer at its last slash. The part before it is resolved with at_pointer, or is
  // the document itself when empty, and the last part is an array index or an object key. For
  // "/cardholders/0/photo" the parent is "/cardholders/0" and the key is "photo". at throws for an
  // index out of range, while operator[] on an object adds a missing key.
  const auto slash = pointer.rfind('/');
  json::value& parent = pointer.substr(0, slash).empty() ? doc : doc.at_pointer(pointer.substr(0, slash));
  const std::string key = pointer.substr(slash + 1);
  if (parent.is_array())
    parent.as_array().at(std::stoul(key)) = value;
  else
    parent.as_object()[key] = value;
}

// Loads the shipped file and runs the queries the server depends on. The file must hold at least
// ten visitor cardholders, some cardholders in Outside or Car Park, the Anytime Anywhere group
// under its fixed uid, and all three customized fields on a record.
TEST(DataFile, DemoDataHoldsWhatTheServerNeeds) {
  std::ifstream in(KRL_SOURCE_DIR "/tools/castwell_sim/demo_data.json");
  ASSERT_TRUE(in) << "demo data missing";
  std::stringstream text;
  text << in.rdbuf();
  SimStore store = SimStore::from_json(json::parse(text.str()));

  const auto visitors = store.query_cardholders(
      parse_query("$count=true&$top=0&$filter=cardholderType/uid%20eq%2022222222-2222-2222-2222-222222222222%20and%20"
                  "cardholderType/typeName%20eq%20'Visitor'",
                  false),
      "ctx");
  EXPECT_GE(visitors.at("@odata.count").as_int64(), 10);
  const auto off_site = store.query_cardholders(
      parse_query("$count=true&$top=0&$filter=insidearea/uid%20eq%2000000000-0000-0000-0000-100000000001%20or%20"
                  "insidearea/uid%20eq%2000000000-0000-0000-0000-100000000003",
                  false),
      "ctx");
  EXPECT_GT(off_site.at("@odata.count").as_int64(), 0);
  const auto groups = store.query_security_groups(
      parse_query("$filter=uid%20eq%20aaf86a73-5a95-4f32-9208-6fe1ef3ff89b%20and%20name%20eq%20'Anytime%20Anywhere'", false),
      "ctx");
  EXPECT_EQ(groups.at("value").as_array().size(), 1u);
  const auto with_fields = store.query_cardholders(
      parse_query("$top=1&$select=uid&$expand=cardholderCustomizedField($select=visitor_sig,host_sig,nda_agreed)", false),
      "ctx");
  EXPECT_EQ(with_fields.at("value").at(0).at("cardholderCustomizedField").as_object().size(), 3u);
}

TEST(DataFile, BrokenDocumentsNameTheirFault) {
  struct Case {
    const char* pointer;  // member to change, as a JSON pointer
    json::value replacement;
    const char* expected_in_message;
  };
  // Each case changes one member of the valid fixture. The load must throw std::invalid_argument,
  // and its message must contain the given text. Setting Bob's card to "1a2b3c4d" clashes with
  // Ann's 1A2B3C4D, so the loader ignores case too. Cleo given Ann's uid is reported at
  // cardholders[2].
  const Case cases[] = {
      {"/areas/0/uid", "not-a-guid", "areas[0]"},
      {"/securityGroups/1/uid", "aaf86a73-5a95-4f32-9208-6fe1ef3ff89b", "appears twice"},
      {"/cardholders/0/cardholderTypeUID", "99999999-9999-9999-9999-999999999999", "cardholders[0]"},
      {"/cardholders/1/fromDateValid", "tomorrow", "fromDateValid"},
      {"/cardholders/1/cards/0/cardCode", "1a2b3c4d", "already in use"},
      {"/cardholders/2/uid", test::ann_uid, "cardholders[2]"},
      {"/cardholders/0/photo", "not base64!", "photo"},
      {"/cardholders/0/cardholderCustomizedField/unknown_field", 1, "unknown_field"},
      {"/newCardholderAreaUID", "99999999-9999-9999-9999-999999999999", "newCardholderAreaUID"},
      {"/accounts/0/password", 5, "accounts[0]"},
      {"/customizedFields", "visitor_sig", "customizedFields"},
  };
  for (const auto& c : cases) {
    json::value doc = json::parse(test::fixture_json());
    set_member(doc, c.pointer, c.replacement);
    try {
      SimStore::from_json(doc);
      // A load that does not throw is recorded as a failure and the loop goes on. Any other
      // exception type escapes and fails the test.
      ADD_FAILURE() << "accepted a change of " << c.pointer;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_in_message), std::string::npos) << e.what();
    }
  }
  // A top-level array instead of an object is also refused.
  EXPECT_THROW(SimStore::from_json(json::parse("[]")), std::invalid_argument);
}

}  // namespace
}  // namespace castwell_sim
