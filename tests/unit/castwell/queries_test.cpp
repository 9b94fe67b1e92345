// The reading calls against a scripted Castwell peer: exact targets, reply
// handling, renaming.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "Castwell/api_cardholders_errors.hpp"
#include "Castwell/odata_text.hpp"
#include "errors/errors.hpp"
#include "cardholder_rig.hpp"
#include "utils/json_text.hpp"

namespace krl::test {
namespace {

namespace json = boost::json;

// Every expected target below starts with this collection path, so each case lists only the part
// after it.
const std::string kCollection = "/odata/API_Cardholders";
// Off-site means the cardholder's inside area uid equals either of two area uids. Count targets
// append this filter right after "&", and list targets append it after kListSelect.
const std::string kOffsite =
    "$filter=insidearea/uid eq 00000000-0000-0000-0000-100000000001 or insidearea/uid eq "
    "00000000-0000-0000-0000-100000000003";
// This is the complement of kOffsite, written with ne/and in place of eq/or. In the simulator's
// filter tests, a cardholder in no area matches this filter and not the off-site one.
const std::string kOnsite =
    "$filter=insidearea/uid ne 00000000-0000-0000-0000-100000000001 and insidearea/uid ne "
    "00000000-0000-0000-0000-100000000003";
// The leading and trailing "&" let this text sit between "$skip=N" and the site filter, for
// example "?$top=20&$skip=5&$select=...&$filter=...".
const std::string kListSelect = "&$select=lastName, firstName, lastPassDate, uid&$expand=insideArea($select=name)&";
// The visitor-list targets share this text. It ends with the $orderby, and the calls then append
// "&$top=..&$skip=..".
const std::string kFullExpand =
    "$expand=cardholderCustomizedField($select=visitor_sig,host_sig,nda_ok),cardholderType($select=typeName),"
    "cards($select=cardCode),cardholderPersonalDetail($select=email, company),securityGroup($select=name)"
    "&$select=uid,lastName,firstName,cardholderIdNumber,status,fromDateValid,isFromDateActive,toDateValid,"
    "isToDateActive,photo,cardholderType,cards,cardholderPersonalDetail,securityGroup&$orderby=fromDateValid desc";

// Each case is one read call. Wrapping every result as json::value lets the count calls and the
// list calls share one signature.
struct QueryCase {
    const char* name;
    std::function<json::value(const CardHoldersAPI&)> call;
    std::string target;      // with spaces, as the query texts are written
    std::string reply_body;  // a valid 200 reply
    // The call's own failure prefix. The HTTP status is appended to it, for example "Failed to get
    // Offsite card count. 500".
    const char* failure_text;
};

// A reply with exactly one record, for the calls that read a single record: one cardholder, photo,
// and email lookup.
const std::string kOneRecord = R"({"value": [{"uid": "u1"}]})";

std::vector<QueryCase> query_cases() {
    // The date is taken when the cases are built, so the date-restricted lookup target names the
    // same UTC midnight that the API inserts.
    const std::string today = odata_utc_midnight(std::chrono::system_clock::now());
    const std::string lookup =
        kCollection +
        "?$expand=cardholderPersonalDetail($select=email, company)&$select=uid,lastName,firstName,"
        "cardholderPersonalDetail, fromDateValid, isFromDateActive, toDateValid, isToDateActive&$filter="
        "CardholderPersonalDetail/email eq 'ann.o%27%27hara%2Bx%40example.com'";
    // Offsets and counts arrive as strings, integers or doubles, and each prints as an integer:
    // "5" gives $skip=5, 2.0 gives $top=2, 1e1 gives $top=10. The search phrase "Ann O'Neil" is
    // split into two words. Each word is matched with contains against firstName, lastName and
    // company, with its quote doubled and then encoded.
    return {
        {"offsite count", [](const auto& api) { return json::value(api.get_offsite_count()); },
         kCollection + "?$count=true&$top=0&" + kOffsite, R"({"@odata.count": 3})",
         "Failed to get Offsite card count. "},
        {"onsite count", [](const auto& api) { return json::value(api.get_onsite_count()); },
         kCollection + "?$count=true&$top=0&" + kOnsite, R"({"@odata.count": 3})",
         "Failed to get Onsite card count. "},
        {"offsite list", [](const auto& api) { return api.get_offsite_cardholders(json::value("5"), 20); },
         kCollection + "?$top=20&$skip=5" + kListSelect + kOffsite, R"({"value": []})",
         "Failed to get Offsite cardholders. "},
        {"onsite list", [](const auto& api) { return api.get_onsite_cardholders(0, 2.0); },
         kCollection + "?$top=2&$skip=0" + kListSelect + kOnsite, R"({"value": []})",
         "Failed to get Onsite cardholders. "},
        {"lookup by email",
         [](const auto& api) { return api.lookup_cardholder_by_email("ann.o'hara+x@example.com"); },
         lookup + " and fromDateValid le " + today + " and toDateValid ge " + today, kOneRecord,
         "Failed to get Card Holders from CW Server. "},
        {"lookup by email, no date restriction",
         [](const auto& api) { return api.lookup_cardholder_by_email("ann.o'hara+x@example.com", false); }, lookup,
         kOneRecord, "Failed to get Card Holders from CW Server. "},
        {"one cardholder", [](const auto& api) { return api.get_card_holder(kUid); },
         kCollection + "(" + kUid +
             ")?$expand=cardholderCustomizedField($select=visitor_sig,host_sig,nda_ok),"
             "cardholderType($select=typeName),cards($select=cardCode),"
             "cardholderPersonalDetail($select=email, company), securityGroup($select=name)"
             "&$select=uid,visitor_signature,host_signature,lastName,firstName,cardholderIdNumber,status,"
             "fromDateValid,isFromDateActive,toDateValid,isToDateActive,photo,cardholderType,cards,"
             "cardholderPersonalDetail,securityGroup",
         kOneRecord, "Failed to get Card Holders from CW Server. "},
        {"photo", [](const auto& api) { return api.get_card_holder_photo(kUid); },
         kCollection + "(" + kUid + ")?$select=photo", kOneRecord, "Failed to get Card Holders from CW Server. "},
        {"visitor list, defaults", [](const auto& api) { return api.get_card_holders(); },
         kCollection + "?$filter=(cardholderType/typeName eq 'Visitor')&" + kFullExpand + "&$top=10&$skip=0",
         R"({"value": []})", "Failed to get Card Holders from CW Server. "},
        {"visitor list, search",
         [](const auto& api) { return api.get_card_holders(json::value("40"), 1e1, json::value("Ann O'Neil")); },
         kCollection +
             "?$filter=(cardholderType/typeName eq 'Visitor') and (contains(firstName, 'Ann') or "
             "contains(firstName, 'O%27%27Neil') or contains(lastName, 'Ann') or contains(lastName, 'O%27%27Neil') "
             "or contains(CardholderPersonalDetail/company, 'Ann') or "
             "contains(CardholderPersonalDetail/company, 'O%27%27Neil'))&" +
             kFullExpand + "&$top=10&$skip=40",
         R"({"value": []})", "Failed to get Card Holders from CW Server. "},
    };
}

// Each case gets a fresh rig with one 200 reply. The test checks that the case sent exactly one
// GET, with the encoded target and the rig's bearer token.
TEST(CardHolderQueries, SendExactTargetsWithBearer) {
    for (const auto& c : query_cases()) {
        ClientRig rig({{200, c.reply_body}});
        EXPECT_NO_THROW(c.call(rig.api)) << c.name;
        const auto request = rig.only_request();
        EXPECT_EQ(request.method, "GET") << c.name;
        // wire() turns the spaced target into its sent form. The rows test below shows spaces
        // arriving as %20.
        EXPECT_EQ(request.target, wire(c.target)) << c.name;
        EXPECT_EQ(request.header("authorization").value_or(""), "Bearer tok-123") << c.name;
    }
}

// The base URL carries the path "/cw". The collection path is appended after that prefix, not
// written in its place.
TEST(CardHolderQueries, BaseUrlPathPrefixIsKept) {
    ClientRig rig({{200, R"({"value": []})"}}, "/cw");
    // The arguments are offset then count, so (1, 2) becomes $skip=1 and $top=2.
    rig.api.get_onsite_cardholders(1, 2);
    EXPECT_EQ(rig.only_request().target, wire("/cw/odata/API_Cardholders?$top=2&$skip=1" + kListSelect + kOnsite));
}

// Only status 200 counts as success for these reads. Status 401 always gives the same
// UnauthorizedError text. Any other status, including 204 and 404, gives CardHoldersAPIError with
// the case's prefix plus the number, for example "Failed to get Onsite cardholders. 204".
TEST(CardHolderQueries, Status401IsUnauthorizedOtherStatusesCarryTheFailureText) {
    for (const auto& c : query_cases()) {
        for (int status : {401, 500, 404, 204}) {
            ClientRig rig({{status, "{}"}});
            if (status == 401) {
                // failure_of runs the lambda and returns the message of the exception of the named
                // type.
                EXPECT_EQ(failure_of<UnauthorizedError>([&] { c.call(rig.api); }), "Token Rejected from CW Server. 401")
                    << c.name;
            } else {
                EXPECT_EQ(failure_of<CardHoldersAPIError>([&] { c.call(rig.api); }),
                          c.failure_text + std::to_string(status))
                    << c.name;
            }
        }
    }
}

// Two kinds of bad reply fail with different types. Valid JSON that lacks the member being read
// gives CardHolderReplyError. A body that is not JSON at all gives InvalidInputError.
TEST(CardHolderQueries, RepliesLackingWhatIsReadAreInternalErrors) {
    for (const auto& c : query_cases()) {
        ClientRig rig({{200, R"({"other": 1})"}});
        EXPECT_THROW(c.call(rig.api), CardHolderReplyError) << c.name;
        ClientRig not_json({{200, "<html>"}});
        EXPECT_THROW(c.call(not_json.api), InvalidInputError) << c.name;
    }
    // Two replies are scripted because each call uses one. An empty value array has no record for
    // the single-record reads, so they fail, although the list reads accept the same empty array.
    ClientRig empty({{200, R"({"value": []})"}, {200, R"({"value": []})"}});
    EXPECT_THROW(empty.api.get_card_holder(kUid), CardHolderReplyError);
    EXPECT_THROW(empty.api.get_card_holder_photo(kUid), CardHolderReplyError);
}

// Only @odata.count is carried over, into {"count": N}. The value array in the same reply is
// dropped.
TEST(CardHolderQueries, CountsCopyTheServersCount) {
    ClientRig rig({{200, R"({"@odata.count": 12, "value": []})"}});
    EXPECT_EQ(to_json_text(rig.api.get_onsite_count()), R"({"count": 12})");
}

TEST(CardHolderQueries, BadArgumentsFailBeforeAnyCall) {
    ClientRig rig;
    EXPECT_EQ(failure_of<InvalidInputError>([&] { rig.api.get_offsite_cardholders(0, 2.5); }),
              "count must be a whole number");
    EXPECT_EQ(failure_of<InvalidInputError>([&] { rig.api.get_onsite_cardholders(json::value("ten"), 1); }),
              "offset must be a whole number");
    EXPECT_EQ(failure_of<InvalidInputError>([&] { rig.api.get_card_holders(nullptr, 10); }),
              "offset must be a whole number");
    EXPECT_EQ(failure_of<InvalidInputError>([&] { rig.api.get_card_holders(0, true); }),
              "limit must be a whole number");
    EXPECT_THROW(rig.api.get_card_holders(0, 10, 7), WrongTypeError);
    EXPECT_EQ(failure_of<InvalidInputError>([&] { rig.api.get_card_holder("1234"); }), "Malformed UID 1234");
    EXPECT_EQ(failure_of<InvalidInputError>([&] { rig.api.get_card_holder_photo(""); }), "Malformed UID ");
    EXPECT_EQ(failure_of<InvalidInputError>([&] { rig.api.lookup_cardholder_by_email("bob"); }),
              "Malformed Email bob");
    EXPECT_EQ(rig.peer.connections(), 0u);
}

// An email lookup needs exactly one match. Zero matches gives NotFoundError, and two matches gives
// InvalidInputError.
TEST(CardHolderQueries, EmailLookupWantsExactlyOneCardholder) {
    ClientRig none({{200, R"({"value": []})"}});
    EXPECT_EQ(failure_of<NotFoundError>([&] { none.api.lookup_cardholder_by_email("a@example.com"); }),
              "No Cardholder Found");
    ClientRig two({{200, R"({"value": [{"uid": "1"}, {"uid": "2"}]})"}});
    EXPECT_EQ(failure_of<InvalidInputError>([&] { two.api.lookup_cardholder_by_email("a@example.com"); }),
              "Found multiple cardholders.");
    // The single match is renamed: the three custom-field members become top-level
    // visitorSignature, hostSignature and ndaAgreed, and the nested object is removed.
    ClientRig one({{200, R"({"value": [{"uid": "1", "cardholderCustomizedField": )"
                          R"({"visitor_sig": "V", "host_sig": "H", "nda_ok": true}}]})"}});
    EXPECT_EQ(to_json_text(one.api.lookup_cardholder_by_email("a@example.com")),
              R"({"uid": "1", "visitorSignature": "V", "hostSignature": "H", "ndaAgreed": true})");
}

TEST(CardHolderQueries, RecordsAreRenamedExceptInTheSiteLists) {
    const std::string record =
        R"({"uid": "1", "cardholderCustomizedField": {"nda_ok": false, "host_sig": "H", "visitor_sig": "V", )"
        R"("other": 1}, "lastName": "Lee"})";
    const std::string renamed = R"({"uid": "1", "lastName": "Lee", "visitorSignature": "V", )"
                                R"("hostSignature": "H", "ndaAgreed": false})";
    // The three replies are used in order by the three calls below.
    ClientRig rig({{200, R"({"value": [)" + record + R"(, {"uid": "2"}]})"},
                   {200, R"({"value": [)" + record + "]}"},
                   {200, R"({"value": [)" + record + "]}"}});
    // The visitor list renames each record that has the custom-field object and leaves {"uid":
    // "2"}, which has none, as it is. The renamed names follow lastName, and the nested "other"
    // member disappears with its object.
    EXPECT_EQ(to_json_text(rig.api.get_card_holders()), "[" + renamed + R"(, {"uid": "2"}])");
    EXPECT_EQ(to_json_text(rig.api.get_card_holder(kUid)), renamed);
    // The site lists return records unrenamed. The round trip through parse_json makes the
    // expected text use the printer's spacing.
    EXPECT_EQ(to_json_text(rig.api.get_onsite_cardholders(0, 1)), "[" + to_json_text(parse_json(record)) + "]");
}

// A null custom-field object is refused, and so is one lacking nda_ok. A record with no
// custom-field member at all passes through unchanged.
TEST(CardHolderQueries, RenamingNeedsEveryConfiguredField) {
    ClientRig rig;
    json::value record = parse_json(R"({"uid": "1", "cardholderCustomizedField": null})");
    EXPECT_THROW(rig.api.rename_custom_fields(record), CardHolderReplyError);
    record = parse_json(R"({"uid": "1", "cardholderCustomizedField": {"visitor_sig": "V", "host_sig": "H"}})");
    EXPECT_THROW(rig.api.rename_custom_fields(record), CardHolderReplyError);
    record = parse_json(R"({"uid": "1", "photo": null})");
    rig.api.rename_custom_fields(record);
    EXPECT_EQ(to_json_text(record), R"({"uid": "1", "photo": null})");
}

// The request URL is logged only when debug is on, so the first call must leave no such line. The
// logged URL is the full http address with the peer's port and the spaced target. The token must
// never appear in the log.
TEST(CardHolderQueries, VisitorListUrlIsLoggedAtDebugLevel) {
    ClientRig rig({{200, R"({"value": []})"}, {200, R"({"value": []})"}});
    rig.api.get_card_holders();
    EXPECT_EQ(rig.log_text.str().find("API Request string"), std::string::npos);
    rig.logs.set_debug(true);
    rig.api.get_card_holders(0, 3);
    const std::string expected = "http://127.0.0.1:" + std::to_string(rig.peer.port()) + kCollection +
                                 "?$filter=(cardholderType/typeName eq 'Visitor')&" + kFullExpand +
                                 "&$top=3&$skip=0";
    const auto log = rig.log_text.str();
    EXPECT_NE(log.find("[DEBUG:api_cardholders]\tAPI Request string: " + expected + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("tok-123"), std::string::npos);
}

TEST(CardHoldersConstruction, ChecksUrlThenCustomFields) {
    std::ostringstream sink;
    Loggers logs{sink};
    auto bad_url = cardholder_config("not a url");
    AppContext bad_app{bad_url, logs};
    EXPECT_EQ(failure_of<InvalidInputError>([&] { CardHoldersAPI api(bad_app); }), "Bad URL");

    auto no_section = IniConfig::parse("[CW10]\nbase_url = http://127.0.0.1:1\n");
    no_section.set("DEFAULT", "photo", kDefaultPhoto);
    AppContext no_section_app{no_section, logs};
    EXPECT_THROW(CardHoldersAPI api(no_section_app), ConfigError);

    auto no_key = IniConfig::parse("[CW10]\nbase_url = http://127.0.0.1:1\n[Custom_Fields]\n"
                                   "visitor_sig_field = v\nhost_sig_field = h\n");
    no_key.set("DEFAULT", "photo", kDefaultPhoto);
    AppContext no_key_app{no_key, logs};
    EXPECT_THROW(CardHoldersAPI api(no_key_app), ConfigError);

    // The "/base" path is kept, and both collection URLs are formed by appending
    // "/odata/<collection>" to it.
    auto good = cardholder_config("http://127.0.0.1:1/base");
    AppContext good_app{good, logs};
    CardHoldersAPI api(good_app);
    EXPECT_EQ(api.url(), "http://127.0.0.1:1/base/odata/API_Cardholders");
    EXPECT_EQ(api.custom_field_url(), "http://127.0.0.1:1/base/odata/API_CardholderCustomizedFields");
    EXPECT_EQ(api.default_photo(), kDefaultPhoto);
}

}  // namespace
}  // namespace krl::test
