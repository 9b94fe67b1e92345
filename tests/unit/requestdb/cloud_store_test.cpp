// The cloud request store against dynalite, a local DynamoDB-compatible server.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "RequestDatabase/dynamo_table.hpp"
#include "RequestDatabase/register_db_aws.hpp"
#include "errors/errors.hpp"
#include "support/dynalite.hpp"
#include "support/expect_message.hpp"
#include "utils/json_text.hpp"
#include "utils/uuid1.hpp"

namespace krl {
namespace {

namespace json = boost::json;
using test::expect_message;

// One local DynamoDB-compatible server serves the whole suite. Its table is dropped and recreated
// before each test, so no test sees another test's items.
class CloudStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dynalite_ = new test::Dynalite(); }
    static void TearDownTestSuite() {
        delete dynalite_;
        dynalite_ = nullptr;
    }
    // Deleting before creating leaves an empty table even when a previous test left items or had
    // already deleted the table. The store shares table_, so items written by put_raw are visible
    // to it.
    void SetUp() override {
        dynalite_->delete_table();
        dynalite_->create_table();
        table_ = std::make_shared<DynamoTable>("visitor_requests", dynalite_->aws_environment());
        store_ = std::make_unique<RegisterDataBaseDynamo>(table_, uuids_);
    }

    // By default the photo and signature are null. The first name can be replaced with a value
    // that is not text to test refusal, and the returned rid has the form uid-timestamp.
    std::string insert(const json::value& photo = nullptr, const json::value& signature = nullptr,
                       const json::value& first = "Ada") {
        const json::value last = "O'Neill", company = "Acme", email = "ada@example.com";
        return store_->insert_visitor_request({first, last, company, email, photo, signature});
    }
    // Puts an item straight into the table, bypassing the store.
    void put_raw(const std::string& uid, const std::string& timestamp) {
        // The item is in DynamoDB attribute-value form: numbers as "N" strings, text as "S", and
        // missing images as NULL. Because the uid is passed as a digit string, a 20-digit value
        // reaches the table without going through a 64-bit integer.
        json::object item{{"uid", json::object{{"N", uid}}},
                          {"timestamp", json::object{{"N", timestamp}}},
                          {"firstName", json::object{{"S", "Raw"}}},
                          {"lastName", json::object{{"S", "Item"}}},
                          {"company", json::object{{"S", "Co"}}},
                          {"email", json::object{{"S", "raw@example.com"}}},
                          {"photo", json::object{{"NULL", true}}},
                          {"signature", json::object{{"NULL", true}}}};
        // A fatal assertion in a void helper returns only from put_raw, so the calling test goes
        // on after a failed put.
        ASSERT_EQ(table_->call("PutItem", json::object{{"Item", item}}).status, 200);
    }

    // A static inline pointer lets SetUpTestSuite create one server and every test of the suite
    // reach it.
    static inline test::Dynalite* dynalite_ = nullptr;
    Uuid1Generator uuids_;
    std::shared_ptr<DynamoTable> table_;
    std::unique_ptr<RegisterDataBaseDynamo> store_;
};

TEST_F(CloudStore, AnInsertedRequestIsFoundWithSevenMembers) {
    // A 150000-character photo checks that a large string round-trips unchanged.
    const std::string photo(150000, 'P');
    const std::string rid = insert(json::string(photo), "U2lnbmF0dXJl");
    const std::string uid = rid.substr(0, rid.find('-'));
    // Uids in this store are 20 decimal digits.
    EXPECT_EQ(uid.size(), 20u);
    EXPECT_EQ(uid.find_first_not_of("0123456789"), std::string::npos);

    const json::object found = store_->get_visitor_request(rid);
    std::vector<std::string> names;
    // A single lookup yields seven members in this order. The signature is not among them although
    // one was stored, while the list below gives all eight.
    for (const auto& member : found) names.emplace_back(member.key());
    EXPECT_EQ(names, (std::vector<std::string>{"uid", "timestamp", "firstName", "lastName", "company", "email",
                                               "photo"}));
    // uid and timestamp come back as JSON numbers whose text equals the two parts of the rid.
    EXPECT_EQ(to_json_text(found.at("uid")), uid);
    EXPECT_EQ(to_json_text(found.at("timestamp")), rid.substr(rid.find('-') + 1));
    EXPECT_EQ(found.at("lastName").as_string(), "O'Neill");
    EXPECT_EQ(found.at("photo").as_string(), photo);
}

TEST_F(CloudStore, AbsentPhotoAndSignatureAreStoredAsNull) {
    const std::string rid = insert();
    EXPECT_TRUE(store_->get_visitor_request(rid).at("photo").is_null());
    const json::array all = store_->get_visitor_requests();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].at("signature").is_null());
}

TEST_F(CloudStore, TwentyDigitUidsBeyondSixtyFourBitsTravelExactly) {
    // 19999999999999999999 is larger than 2^64 − 1 = 18446744073709551615, so it survives only if
    // the digits are never put into a 64-bit integer.
    put_raw("19999999999999999999", "1765000000");
    const json::object found = store_->get_visitor_request("19999999999999999999-1765000000");
    EXPECT_EQ(to_json_text(found.at("uid")), "19999999999999999999");
    // In the list's JSON text, the uid appears as a bare number with its exact digits, not as a
    // quoted string.
    EXPECT_NE(to_json_text(store_->get_visitor_requests()).find("\"uid\": 19999999999999999999"), std::string::npos);
}

TEST_F(CloudStore, TheListReturnsEveryItemAcrossScanPages) {
    // 330 KB each: three to a 1 MB page at most, so eight need several pages.
    const json::string photo(330000, 'Q');
    std::set<std::string> rids;
    // Each insert returns its own rid, so the set holds eight entries when no rid repeats.
    for (int i = 0; i < 8; ++i) rids.insert(insert(photo, "c2ln"));
    const json::array all = store_->get_visitor_requests();
    ASSERT_EQ(all.size(), 8u);
    std::set<std::string> listed;
    for (const auto& item : all) {
        const json::object& request = item.as_object();
        // List entries carry eight members, including the signature.
        EXPECT_EQ(request.size(), 8u);
        EXPECT_EQ(request.at("signature").as_string(), "c2ln");
        EXPECT_EQ(request.at("photo").as_string().size(), photo.size());
        // The rid is rebuilt from each listed item, so the comparison proves that every inserted
        // request came back exactly once.
        listed.insert(to_json_text(request.at("uid")) + "-" + to_json_text(request.at("timestamp")));
    }
    EXPECT_EQ(listed, rids);
}

TEST_F(CloudStore, AnEmptyTableListsAsAnEmptyArray) { EXPECT_TRUE(store_->get_visitor_requests().empty()); }

TEST_F(CloudStore, LookupFailures) {
    put_raw("12345678901234567890", "1765000000");
    // The uid matches the stored item but the timestamp differs by one, so both parts of the rid
    // form the key.
    expect_message<std::runtime_error>([&] { store_->get_visitor_request("12345678901234567890-1765000001"); },
                                       "Get visitor request failed (Missing Item)");
    // Leading zeros name the same number.
    EXPECT_EQ(store_->get_visitor_request("12345678901234567890-01765000000").at("firstName").as_string(), "Raw");
    // A non-digit in the uid, a letter O in the timestamp, an empty timestamp, an empty uid and a
    // missing hyphen each fail as InvalidInputError rather than as a missing item.
    for (const char* rid : {"1234567890123456789x-1765000000", "12345678901234567890-17650000O0",
                            "12345678901234567890-", "-1765000000", "12345678901234567890"})
        EXPECT_THROW(store_->get_visitor_request(rid), InvalidInputError) << rid;
}

TEST_F(CloudStore, ARefusedPutFailsWithDynamoDbsReason) {
    // An item beyond DynamoDB's 400 KB limit.
    try {
        // A 900000-character photo puts the item beyond the size limit, so DynamoDB refuses the
        // put.
        insert(json::string(900000, 'A'));
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The store wraps DynamoDB's error type and message in its own prefix, and rfind at 0
        // checks that prefix.
        EXPECT_EQ(std::string(e.what()).rfind("New visitor request failed (ValidationException: ", 0), 0u) << e.what();
    }
    // The refused put left nothing behind in the table.
    EXPECT_TRUE(store_->get_visitor_requests().empty());
}

TEST_F(CloudStore, RefusesNamesThatAreNotText) {
    // A number given as first name is refused before anything is written.
    expect_message<std::runtime_error>([&] { insert(nullptr, nullptr, 42); },
                                       "Visitor Requests must have a first name");
}

TEST_F(CloudStore, AMissingTableIsAClearFailure) {
    // The table is dropped after SetUp has built the store, so the store still names a table the
    // server no longer has.
    dynalite_->delete_table();
    try {
        store_->get_visitor_requests();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // The message carries DynamoDB's error type, which tells the reader that the table is
        // missing.
        EXPECT_NE(std::string(e.what()).find("ResourceNotFoundException"), std::string::npos) << e.what();
    }
}

TEST(CloudTable, AnUnreachableEndpointFailsWithTheTransportError) {
    // Port 1 on loopback is used as an endpoint where the connection fails before any reply
    // arrives.
    AwsEnvironment env({{"AWS_REGION", "eu-west-1"},
                        {"AWS_ACCESS_KEY_ID", "AKID"},
                        {"AWS_SECRET_ACCESS_KEY", "secret"},
                        {"AWS_ENDPOINT_URL_DYNAMODB", "http://127.0.0.1:1"}});
    DynamoTable table("visitor_requests", env);
    // A failure to reach the server has its own exception type, apart from the errors DynamoDB
    // returns in replies.
    EXPECT_THROW(table.call("Scan", {}), DynamoTransportError);
}

}  // namespace
}  // namespace krl
