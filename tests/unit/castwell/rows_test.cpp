// The cardholder rows as the dispatcher runs them: body field messages,
// defaults and replies.
#include <gtest/gtest.h>

#include "api/rows/rows.hpp"
#include "api/auth_token.hpp"
#include "errors/errors.hpp"
#include "api/operation_index.hpp"
#include "cardholder_rig.hpp"
#include "utils/json_text.hpp"

namespace krl::test {
namespace {

namespace json = boost::json;

// Runs one row the way stage C does, with the rig's client.
struct RowRig : ClientRig {
    // The default reply is a 500, so any row that reaches the peer when it should not will fail.
    // The empty guest and admin entries give the Operations section both roles, and the loop then
    // fills index with the cardholder rows.
    explicit RowRig(Replies replies = {{500, "{}"}}) : ClientRig(std::move(replies)) {
        config.set("CW10", "token_pwd", "row-test-secret");
        config.set("CW10", "guest_user", "guest-account");
        config.set("CW10", "guest_pwd", "guest-password");
        config.add_section("Operations");
        config.set("Operations", "guest", "");
        config.set("Operations", "admin", "");
        register_cardholder_rows(index);
    }
    RowResult run(const std::string& operation, json::object& body) {
        AuthToken auth(app);
        RowContext ctx{app, body, auth, kBearer, "admin", &api, nullptr};
        const auto* row = index.find(operation);
        // An unknown operation name throws, so a misspelt case name fails loudly instead of
        // passing silently.
        if (!row) throw std::logic_error("no row " + operation);
        EXPECT_EQ(row->stage, Stage::C);
        return row->run(ctx);
    }
    // The parsed body is local here, so any defaults the row writes into it cannot be seen by the
    // caller.
    RowResult run(const std::string& operation, const char* body_json) {
        auto body = parse_json(body_json).as_object();
        return run(operation, body);
    }
    OperationIndex index;
};

// The messages follow the order in which each row checks its fields. getOnsiteCardholders given
// only a count still reports Offset first, and "UID" does not satisfy "uid". A numeric uid gives
// "Malformed UID 1234" on photo but "BadRequest - uid" on delete.
TEST(CardHolderRows, MissingFieldsInRowOrder) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"getOnsiteCardholders", "{}", "Missing Offset"},
        {"getOnsiteCardholders", R"({"count": 1})", "Missing Offset"},
        {"getOffsiteCardholders", R"({"offset": 0})", "Missing Count"},
        {"emailSearchCardHolder", "{}", "Missing Email"},
        {"updateCardHolderSignatures", R"({"visitorSignature": "", "hostSignature": "", "ndaAgreed": 1})",
         "Missing UID"},
        {"updateCardHolderSignatures", R"({"uid": "u", "hostSignature": ""})", "Missing visitorSignature"},
        {"updateCardHolderSignatures", R"({"uid": "u", "visitorSignature": ""})", "Missing hostSignature"},
        {"updateCardHolderSignatures", R"({"uid": "u", "visitorSignature": "", "hostSignature": ""})",
         "Missing ndaAgreed"},
        {"getCardHolderPhoto", "{}", "Missing uid"},
        {"deleteCardHolder", R"({"UID": "x"})", "Missing uid"},
        {"createCardHolder", R"({"lastName": "Lee"})", "Missing firstName"},
        // Present but unusable values are refused before any call too.
        {"getCardHolders", R"({"offset": null})", "offset must be a whole number"},
        {"getOffsiteCardholders", R"({"offset": 0, "count": "ten"})", "count must be a whole number"},
        {"getCardHolderPhoto", R"({"uid": 1234})", "Malformed UID 1234"},
        {"updateCardHolderSignatures", R"({"uid": null, "visitorSignature": "", "hostSignature": "", "ndaAgreed": 1})",
         "Malformed UID null"},
        {"emailSearchCardHolder", R"({"email": ["a@example.com"]})", R"(Malformed Email ["a@example.com"])"},
        {"deleteCardHolder", R"({"uid": 5})", "BadRequest - uid"},
    };
    // Each case gets a fresh rig, and zero connections shows that the row refused the input before
    // any request.
    for (const auto& [operation, body, message] : cases) {
        RowRig rig;
        EXPECT_EQ(failure_of<InvalidInputError>([&] { rig.run(operation, body); }), message) << operation << body;
        EXPECT_EQ(rig.peer.connections(), 0u) << operation << body;
    }
}

// Defaults are written into the caller's body only for absent members: searchPhrase null, offset
// 0, limit 10. The second body supplies all three, so its "5" and 3 are used, giving
// $top=3&$skip=5.
TEST(CardHolderRows, GetCardHoldersFillsDefaultsOnlyForAbsentFields) {
    RowRig rig({{200, R"({"value": []})"}, {200, R"({"value": []})"}});
    json::object body{{"operation", "getCardHolders"}};
    EXPECT_EQ(rig.run("getCardHolders", body), json::value(json::array{}));
    EXPECT_EQ(to_json_text(body), R"({"operation": "getCardHolders", "searchPhrase": null, "offset": 0, "limit": 10})");
    json::object paged{{"offset", "5"}, {"limit", 3}, {"searchPhrase", ""}};
    rig.run("getCardHolders", paged);
    const auto requests = rig.peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    // In the sent target, spaces appear as %20 while the quotes stay literal.
    EXPECT_NE(requests[0].target.find("?$filter=(cardholderType/typeName%20eq%20'Visitor')&$expand="),
              std::string::npos);
    EXPECT_TRUE(requests[0].target.ends_with("&$top=10&$skip=0")) << requests[0].target;
    EXPECT_TRUE(requests[1].target.ends_with("&$top=3&$skip=5")) << requests[1].target;
}

// Each row shapes its reply differently. Counts come back as {"count": N}, and site-list records
// are returned unchanged.
TEST(CardHolderRows, Replies) {
    {
        RowRig rig({{200, R"({"@odata.count": 4})"}, {200, R"({"@odata.count": 9})"}});
        EXPECT_EQ(to_json_text(*rig.run("getOnsiteCount", "{}")), R"({"count": 4})");
        EXPECT_EQ(to_json_text(*rig.run("getOffsiteCount", "{}")), R"({"count": 9})");
    }
    {
        RowRig rig({{200, R"({"value": [{"uid": "1", "insideArea": {"name": "Lobby"}}]})"}});
        EXPECT_EQ(to_json_text(*rig.run("getOnsiteCardholders", R"({"offset": "5", "count": 20})")),
                  R"([{"uid": "1", "insideArea": {"name": "Lobby"}}])");
        EXPECT_NE(rig.only_request().target.find("?$top=20&$skip=5&"), std::string::npos);
    }
    {
        // The photo row returns the first record's photo string inside {"photo": ...}.
        RowRig rig({{200, R"({"value": [{"photo": "UEhPVE8="}]})"}});
        EXPECT_EQ(to_json_text(*rig.run("getCardHolderPhoto", (std::string(R"({"uid": ")") + kUid + "\"}").c_str())),
                  R"({"photo": "UEhPVE8="})");
    }
    {
        // A 201 reply's uid is returned as cardholderUID.
        RowRig rig({{201, R"({"uid": "new-uid"})"}});
        const char* body = R"({"firstName": "Ann", "lastName": "Lee", "company": "Acme", "email": "",
            "fromDateTimeValid": "2024-05-01", "toDateTimeValid": "2024-05-02", "photo": null,
            "securityGroupUID": null})";
        EXPECT_EQ(to_json_text(*rig.run("createCardHolder", body)), R"({"cardholderUID": "new-uid"})");
    }
    {
        // A 204 with an empty body still yields a result, built from the uid in the request.
        RowRig rig({{204, ""}});
        EXPECT_EQ(to_json_text(*rig.run("deleteCardHolder", (std::string(R"({"uid": ")") + kUid + "\"}").c_str())),
                  std::string(R"({"cardholderUID": ")") + kUid + "\"}");
    }
    {
        RowRig rig({{204, ""}});
        auto body = std::string(R"({"uid": ")") + kUid +
                    R"(", "visitorSignature": "QUJD", "hostSignature": "", "ndaAgreed": "yes"})";
        // The update returns no value. Its sent body uses the configured custom-field names and
        // keeps "yes" for nda_ok unchanged.
        EXPECT_FALSE(rig.run("updateCardHolderSignatures", body.c_str()).has_value());
        EXPECT_EQ(rig.only_request().body, R"({"visitor_sig": "QUJD", "host_sig": "", "nda_ok": "yes"})");
    }
}

}  // namespace
}  // namespace krl::test
