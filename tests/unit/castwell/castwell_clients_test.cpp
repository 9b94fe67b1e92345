// TokenAPI and SecurityGroupsAPI against a scripted local token service and
// OData resource: what goes on the wire, and how each answer is judged.
#include <gtest/gtest.h>

#include <iostream>

#include "api/rows/rows.hpp"
#include "support/expect_message.hpp"
#include "Castwell/api_securitygroups.hpp"
#include "Castwell/api_token.hpp"
#include "api/auth_token.hpp"
#include "errors/errors.hpp"
#include "api/operation_index.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "support/local_http_peer.hpp"
#include "utils/json_text.hpp"

namespace krl {
namespace {

using test::LocalHttpPeer;

// A configuration naming `base_url`, with what AuthToken needs besides.
IniConfig config_for(const std::string& base_url) {
    // Fills the sections the clients and AuthToken read: the CW10 base URL and credentials, and an
    // [Operations] list in which guest may run getSecurityGroups and admin nothing.
    return IniConfig::parse("[DEFAULT]\npath = /opt/visitor/\n[CW10]\nbase_url = " + base_url +
                            "\ntoken_pwd = k\nguest_user = g\nguest_pwd = gp\n"
                            "[Operations]\nguest = getSecurityGroups\nadmin = \n");
}

struct Fixture {
    explicit Fixture(const std::string& base_url) : config(config_for(base_url)) {}
    // Logs go to stderr, where they show in the test output without being checked.
    Loggers logs{std::cerr};
    IniConfig config;
    AppContext app{config, logs};
};

using test::expect_message;

TEST(CastwellClients, BaseUrlMustPassTheUrlCheck) {
    // Every bad URL, the empty one included, fails both constructors. TokenAPI's message carries
    // the URL; SecurityGroupsAPI's is checked only for "Bad URL".
    for (const std::string bad : {"not a url", "ftp://castwell.local", "castwell.local/api", ""}) {
        SCOPED_TRACE(bad);
        Fixture f(bad);
        expect_message<InvalidInputError>([&] { TokenAPI api(f.app); }, "Bad base_url: " + bad);
        expect_message<InvalidInputError>([&] { SecurityGroupsAPI api(f.app, "t"); }, "Bad URL");
    }
    Loggers logs(std::cerr);
    const auto no_cw10 = IniConfig::parse("[Other]\nx = 1\n");
    const AppContext app{no_cw10, logs};
    // A configuration without the [CW10] section is a ConfigError, not an input error.
    EXPECT_THROW(TokenAPI{app}, ConfigError);
}

TEST(TokenAPI, ObtainsATokenWithTheCredentialsAsGiven) {
    LocalHttpPeer peer(LocalHttpPeer::answer(200, R"({"token": "cw-abc", "expires": 3600})"));
    Fixture f(peer.url());
    // An apostrophe, a quote, a space and a non-ASCII letter must reach the JSON body exactly as
    // given.
    EXPECT_EQ(TokenAPI(f.app).get_token("Ann O'Neil", "p\"w d\u00e9"), "cw-abc");

    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].request_line, "POST /api/Token HTTP/1.1");
    // Getting a token sends no Authorization header; renewal in the next test does.
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    boost::json::object expected;
    expected["username"] = "Ann O'Neil";
    expected["password"] = "p\"w d\u00e9";
    // The body is compared as text, so the member order, username then password, is part of what
    // is checked.
    EXPECT_EQ(sent[0].body, to_json_text(expected));  // members in this order
}

TEST(TokenAPI, RenewalSendsTheTokenInBodyAndHeader) {
    LocalHttpPeer peer(LocalHttpPeer::answer(200, R"({"token": "cw-new"})"));
    Fixture f(peer.url() + "/");  // a trailing slash is not normalised away
    EXPECT_EQ(TokenAPI(f.app).renew_token("cw-old"), "cw-new");

    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The base URL and path are joined as they are, so the trailing slash gives a double slash.
    EXPECT_EQ(sent[0].request_line, "POST //api/Token/RenewToken HTTP/1.1");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer cw-old");
    EXPECT_EQ(sent[0].body, R"({"oldToken": "cw-old"})");
}

TEST(TokenAPI, EveryOtherStatusIsARefusalCarryingIt) {
    // 201 is refused too: only 200 counts as success, and the reply's token is ignored. The status
    // appears in each message.
    for (const int status : {201, 400, 401, 403, 500}) {
        SCOPED_TRACE(status);
        LocalHttpPeer peer(LocalHttpPeer::answer(status, R"({"token": "ignored"})"));
        Fixture f(peer.url());
        const TokenAPI api(f.app);
        const std::string code = std::to_string(status);
        expect_message<TokenAPIError>([&] { api.get_token("u", "p"); },
                                      "Failed to get back CW Token. (HTTP Status Code: " + code + ")");
        expect_message<TokenAPIError>([&] { api.renew_token("t"); },
                                      "Failed to renew CW Token. (HTTP Status Code: " + code + ")");
    }
}

TEST(TokenAPI, SuccessWithoutAUsableTokenIsAnError) {
    {
        LocalHttpPeer peer(LocalHttpPeer::answer(200, "token=abc"));
        Fixture f(peer.url());
        // A body that is not JSON is an InvalidInputError.
        EXPECT_THROW(TokenAPI(f.app).get_token("u", "p"), InvalidInputError);
    }
    // JSON without a string token (missing, a number, null, or an array instead of an object) is a
    // CastwellReplyError instead.
    for (const std::string body : {"{}", R"({"token": 12})", R"({"token": null})", "[]"}) {
        SCOPED_TRACE(body);
        LocalHttpPeer peer(LocalHttpPeer::answer(200, body));
        Fixture f(peer.url());
        EXPECT_THROW(TokenAPI(f.app).get_token("u", "p"), CastwellReplyError);
    }
}

TEST(SecurityGroupsAPI, ListsTheServersValueUnchanged) {
    const std::string groups = R"([{"uid": "aaf86a73-5a95-4f32-9208-6fe1ef3ff89b", "name": "Visitors"}, )"
                               R"({"uid": "1b0c6f2e-0000-4000-8000-000000000001", "name": "Staff"}])";
    for (const std::string& value : {groups, std::string("[]")}) {
        // The array is wrapped with an @odata.context member. Only the value array comes back, and
        // writing it out must reproduce the same text, the empty array included.
        LocalHttpPeer peer(LocalHttpPeer::answer(200, R"({"@odata.context": "x", "value": )" + value + "}"));
        Fixture f(peer.url() + "/cw");
        EXPECT_EQ(to_json_text(SecurityGroupsAPI(f.app, "cw-tok").get_security_groups()), value);

        const auto sent = peer.requests();
        ASSERT_EQ(sent.size(), 1u);
        // The /cw path of the base URL is kept, and the spaces in the fixed select and filter go
        // out as %20.
        EXPECT_EQ(sent[0].request_line,
                  "GET /cw/odata/api_SecurityGroups?$select=uid,%20name&$filter=name%20ne%20'Anytime%20Anywhere' "
                  "HTTP/1.1");
        EXPECT_EQ(sent[0].header("authorization"), "Bearer cw-tok");
    }
}

TEST(SecurityGroupsAPI, RefusalsAndBadAnswers) {
    {
        LocalHttpPeer peer(LocalHttpPeer::answer(401, ""));
        Fixture f(peer.url());
        // 401 alone becomes UnauthorizedError, with the status in its message.
        expect_message<UnauthorizedError>([&] { SecurityGroupsAPI(f.app, "t").get_security_groups(); },
                                          "Token Rejected from CW Server. 401");
    }
    for (const int status : {403, 404, 500}) {
        // Other refusals become SecurityGroupsAPIError even when the body holds a valid value
        // array.
        LocalHttpPeer peer(LocalHttpPeer::answer(status, R"({"value": []})"));
        Fixture f(peer.url());
        expect_message<SecurityGroupsAPIError>(
            [&] { SecurityGroupsAPI(f.app, "t").get_security_groups(); },
            "Failed to get back Security Groups. (HTTP Status Code: " + std::to_string(status) + ")");
    }
    {
        LocalHttpPeer peer(LocalHttpPeer::answer(200, R"({"groups": []})"));
        Fixture f(peer.url());
        // A 200 reply without a value member is a reply error.
        EXPECT_THROW(SecurityGroupsAPI(f.app, "t").get_security_groups(), CastwellReplyError);
    }
}

TEST(SecurityGroupsAPI, RowRepliesWithTheArray) {
    LocalHttpPeer peer(LocalHttpPeer::answer(200, R"({"value": [{"uid": "u1", "name": "n1"}]})"));
    Fixture f(peer.url());
    OperationIndex index;
    // A fresh index holds only the security-group rows. The getSecurityGroups row must be
    // registered and tagged Stage::C.
    register_security_group_rows(index);
    const OperationRow* row = index.find("getSecurityGroups");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->stage, Stage::C);

    AuthToken auth(f.app);
    SecurityGroupsAPI groups(f.app, "cw-tok");
    boost::json::object body{{"operation", "getSecurityGroups"}};
    RowContext ctx{f.app, body, auth, "cw-tok", "guest", nullptr, &groups};
    const RowResult reply = row->run(ctx);
    ASSERT_TRUE(reply.has_value());
    // The row's reply is the bare array from the server's value member, not the wrapping object.
    EXPECT_EQ(to_json_text(*reply), R"([{"uid": "u1", "name": "n1"}])");
}

}  // namespace
}  // namespace krl
