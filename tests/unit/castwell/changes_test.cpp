// Create, delete and signatures against a scripted Castwell peer: exact
// targets and bodies, status handling.
#include <gtest/gtest.h>

#include "Castwell/api_cardholders_errors.hpp"
#include "errors/errors.hpp"
#include "cardholder_rig.hpp"
#include "utils/json_text.hpp"

namespace krl::test {
namespace {

namespace json = boost::json;

// Group UID passed by default to create; it must reach the body unchanged as securityGroupUID,
// unlike the non-UUID group in the fresh-template test.
const std::string kGroup = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Fixes names, company, e-mail and date-times so each test varies only photo, group and card code.
// The from value has a +00:00 offset and the to value +01:00 with a fraction, so the body shows
// which form gets rewritten.
json::value create(const CardHoldersAPI& api, std::optional<std::string> photo = "UEhPVE8=",
                   json::value group = json::value(kGroup), std::optional<std::string> card = "1A2B3C4D") {
    return api.create_card_holder_with_detail_and_card("Ann", "Lee", json::value("Acme"), "2024-05-01T09:00:00+00:00",
                                                       "2024-05-01T17:30:00.250000+01:00", photo,
                                                       json::value("ann@example.com"), group, card);
}

// The body is compared as exact text, so key order, spacing and nesting are all fixed: +00:00 goes
// out as Z while +01:00 is kept, company and e-mail sit under cardholderPersonalDetail, and the
// card code fills a one-element cards array.
TEST(CreateCardHolder, PostsTheFilledTemplateInOrder) {
    ClientRig rig({{201, R"({"uid": "new-uid", "firstName": "Ann"})"}});
    EXPECT_EQ(create(rig.api), json::value("new-uid"));
    const auto request = rig.only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/odata/API_Cardholders");
    EXPECT_EQ(request.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(request.header("authorization").value_or(""), "Bearer tok-123");
    EXPECT_EQ(request.body,
              R"({"firstName": "Ann", "lastName": "Lee", "cardholderIdNumber": null, "photo": "UEhPVE8=", )"
              R"("cardholderTypeUID": "22222222-2222-2222-2222-222222222222", )"
              R"("securityGroupUID": "7d444840-9dc0-11d1-b245-5ffdce74fad2", )"
              R"("fromDateValid": "2024-05-01T09:00:00Z", "isFromDateActive": true, )"
              R"("toDateValid": "2024-05-01T17:30:00.250000+01:00", "isToDateActive": true, )"
              R"("cardholderPersonalDetail": {"email": "ann@example.com", "company": "Acme"}, )"
              R"("cards": [{"description": "Visitor Card", "cardCode": "1A2B3C4D"}]})");
}

// The first call fills every optional field and the next two pass missing or unusable ones. If the
// template kept values between calls, the later bodies would still carry the first photo, group or
// card code.
TEST(CreateCardHolder, EachRequestStartsFromAFreshTemplate) {
    ClientRig rig({{201, R"({"uid": "a"})"}, {201, R"({"uid": "b"})"}, {201, R"({"uid": "c"})"}});
    create(rig.api);
    create(rig.api, std::nullopt, json::value(""), std::nullopt);
    create(rig.api, "", json::value("not-a-uuid"), std::nullopt);
    const auto requests = rig.peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Index 0 is skipped; only the calls without usable values are checked for the default photo,
    // the fallback group and a generated code of one to eight characters.
    for (std::size_t i = 1; i < 3; ++i) {
        const auto body = parse_json(requests[i].body);
        EXPECT_EQ(body.at("photo"), json::value(kDefaultPhoto));
        EXPECT_EQ(body.at("securityGroupUID"), json::value("aaf86a73-5a95-4f32-9208-6fe1ef3ff89b"));
        const auto& code = body.at("cards").at(0).at("cardCode").as_string();
        EXPECT_NE(code, "1A2B3C4D");
        EXPECT_GE(code.size(), 1u);
        EXPECT_LE(code.size(), 8u);
    }
}

// Only 201 counts as success, so 200 fails like 500. 422 and 400 have their own messages, 401 its
// own error type, and a 201 reply without uid or without JSON also fails.
TEST(CreateCardHolder, StatusHandling) {
    const std::pair<int, std::string> refusals[] = {
        {422, "BadRequest - Cardholder Already Exists"},
        {400, "CW Server rejected input. 400"},
        {500, "Failed to create new Card Holder on CW Server. 500"},
        {200, "Failed to create new Card Holder on CW Server. 200"},
    };
    for (const auto& [status, message] : refusals) {
        ClientRig rig({{status, R"({"uid": "x"})"}});
        EXPECT_EQ(failure_of<CardHoldersAPIError>([&] { create(rig.api); }), message);
    }
    ClientRig rejected({{401, "{}"}});
    EXPECT_EQ(failure_of<UnauthorizedError>([&] { create(rejected.api); }), "Token Rejected from CW Server. 401");
    ClientRig no_uid({{201, R"({"id": "x"})"}});
    EXPECT_THROW(create(no_uid.api), CardHolderReplyError);
    ClientRig not_json({{201, "created"}});
    EXPECT_THROW(create(not_json.api), InvalidInputError);
}

// Unlike create, a 401 here gives the same error and message as 500 or 200; the status is printed
// to standard output with a newline, which the captured text checks.
TEST(DeleteCardHolder, DeletesByUidAndReportsFailuresOnStdout) {
    ClientRig ok({{204, ""}});
    EXPECT_TRUE(ok.api.delete_card_holder(kUid));
    const auto request = ok.only_request();
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.target, std::string("/odata/API_Cardholders(") + kUid + ")");

    for (int status : {401, 500, 200}) {
        ClientRig refused({{status, "{}"}});
        testing::internal::CaptureStdout();
        EXPECT_EQ(failure_of<CardHoldersAPIError>([&] { refused.api.delete_card_holder(kUid); }),
                  "Failed to delete Card Holder on CW Server");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::to_string(status) + "\n");
    }

    // No scripted replies; zero connections shows the malformed uid is refused before any request.
    ClientRig unused;
    EXPECT_EQ(failure_of<InvalidInputError>([&] { unused.api.delete_card_holder("abc"); }), "BadRequest - uid");
    EXPECT_EQ(unused.peer.connections(), 0u);
}

// All three values are sent unchanged, a trailing newline and an empty string included.
TEST(UpdateSignatures, PatchesTheConfiguredFields) {
    ClientRig rig({{204, ""}});
    rig.api.update_card_holder_signatures(kUid, json::value("QUJD\n"), json::value(""), json::value(true));
    const auto request = rig.only_request();
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.target, std::string("/odata/API_CardholderCustomizedFields(") + kUid + ")");
    EXPECT_EQ(request.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(request.body, R"({"visitor_sig": "QUJD\n", "host_sig": "", "nda_ok": true})");
}

// Each call has two bad fields, so the message shows which check runs first: uid, then visitor,
// then host signature. A three-character value and one ending in two newlines are malformed,
// though one newline passes above. Non-text signatures raise a type error; the empty other
// signature passes.
TEST(UpdateSignatures, ChecksInOrderBeforeAnyCall) {
    ClientRig rig;
    auto update = [&](const char* uid, const char* v_sig, const char* h_sig) {
        rig.api.update_card_holder_signatures(uid, parse_json(v_sig), parse_json(h_sig), json::value("yes"));
    };
    EXPECT_EQ(failure_of<InvalidInputError>([&] { update("abc", "null", "null"); }), "Malformed UID abc");
    EXPECT_EQ(failure_of<InvalidInputError>([&] { update(kUid, "\"QUJ\"", "5"); }), "Malformed Visitor Signature");
    EXPECT_EQ(failure_of<InvalidInputError>([&] { update(kUid, "\"QUJD\"", "\"QUJD\\n\\n\""); }),
              "Malformed Host Signature");
    for (const char* bad : {"null", "5", "true", "[]", "{}"}) {
        EXPECT_THROW(update(kUid, bad, "\"\""), WrongTypeError) << bad;
        EXPECT_THROW(update(kUid, "\"\"", bad), WrongTypeError) << bad;
    }
    EXPECT_EQ(rig.peer.connections(), 0u);
}

// As with create, 200 and 500 fail with their status, 422 has its own message and 401 its own
// error type; a null third value still reaches the peer.
TEST(UpdateSignatures, StatusHandling) {
    const std::pair<int, std::string> refusals[] = {
        {422, "BadRequest - Unprocessable"},
        {500, "Failed to update Card Holder Signatures on CW Server. 500"},
        {200, "Failed to update Card Holder Signatures on CW Server. 200"},
    };
    for (const auto& [status, message] : refusals) {
        ClientRig rig({{status, "{}"}});
        EXPECT_EQ(failure_of<CardHoldersAPIError>([&] {
                      rig.api.update_card_holder_signatures(kUid, json::value(""), json::value(""), nullptr);
                  }),
                  message);
    }
    ClientRig rejected({{401, "{}"}});
    EXPECT_EQ(failure_of<UnauthorizedError>([&] {
                  rejected.api.update_card_holder_signatures(kUid, json::value(""), json::value(""), nullptr);
              }),
              "Token Rejected from CW Server. 401");
}

}  // namespace
}  // namespace krl::test
