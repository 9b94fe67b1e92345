// Logins, renewal and security groups through the real server against the
// real stand-in, and how the stand-in's failures reach the caller.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/stand_in_suite.hpp"

using namespace krl::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Fixture whose helpers post to the server under test through server_->port(), while sim_ records
// each request the server sends upstream, so a test can compare what the caller sent with what
// went out.
class SessionTest : public StandInSuite {
protected:
    // Returns the raw reply without checking its status, so tests can inspect refusals as well as
    // successes.
    static TestReply call(const json::object& body) { return api_post(server_->port(), body); }
    // Gets a session token for the given credentials; a non-200 reply is reported with its body by
    // EXPECT_EQ, which does not stop the test.
    static std::string login(const std::string& user, const std::string& password) {
        const TestReply reply = call({{"operation", "getToken"}, {"username", user}, {"password", password}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return std::string(reply.json().at("token").as_string());
    }
};

}  // namespace

// A guest login is forwarded upstream as the fixed kiosk credentials whatever password is given;
// only a missing password member is refused.
TEST_F(SessionTest, GuestLoginUsesTheKioskAccountWhateverThePassword) {
    const std::string token = login("guest", "");
    const json::array requests = sim_->requests();
    // The login makes exactly one upstream call, the token request, and it carries no
    // Authorization header.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].at("method"), "POST");
    EXPECT_EQ(requests[0].at("target"), "/api/Token");
    EXPECT_TRUE(requests[0].at("authorization").is_null());
    // The body is compared as exact text, so member order and spacing are part of the expectation.
    EXPECT_EQ(requests[0].at("body"), R"({"username": "kiosk", "password": "kiosk-pw"})");
    const TestReply groups = call({{"operation", "getSecurityGroups"}, {"token", token}});
    ASSERT_EQ(groups.status, 200) << groups.body;
    const json::array list = groups.json().as_array();
    EXPECT_FALSE(list.empty());
    // The group list must not be empty, and the excluded group must not be in it, in case the
    // upstream filter were dropped.
    for (const auto& group : list) EXPECT_NE(group.at("name"), "Anytime Anywhere");
    const json::array after = sim_->requests();
    ASSERT_EQ(after.size(), 2u);
    // The filter travels URL-encoded in the target (spaces as %20), so this is an exact text match
    // of the upstream query.
    EXPECT_EQ(text(after[1].at("target")), "/odata/api_SecurityGroups?$select=uid,%20name&$filter=name%20ne%20'Anytime%20Anywhere'");
    const std::string bearer(after[1].at("authorization").as_string());
    // rfind(prefix, 0) == 0 is a prefix test; substr(7) below then drops "Bearer " (7 characters),
    // so "Bearer abc" leaves "abc" to search for in the session token.
    EXPECT_EQ(bearer.rfind("Bearer ", 0), 0u);
    // The stand-in's bearer token is not readable inside the session token.
    EXPECT_EQ(token.find(bearer.substr(7)), std::string::npos);

    // Whatever the password member holds, as long as it is there.
    for (const json::value& password :
         {json::value(5), json::value(nullptr), json::value(json::object{{"a", 1}}), json::value(json::array{})}) {
        // Labels each failure with the serialized password, e.g. 5, null, {"a":1} or [].
        SCOPED_TRACE(json::serialize(password));
        // Cleared on each pass so the expected count of one covers only this iteration's login.
        sim_->clear_requests();
        const TestReply reply = call({{"operation", "getToken"}, {"username", "guest"}, {"password", password}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        ASSERT_EQ(sim_->requests().size(), 1u);
        EXPECT_EQ(sim_->requests()[0].at("body"), R"({"username": "kiosk", "password": "kiosk-pw"})");
    }
    // A present member of any type is accepted, but an absent one is a 400.
    const TestReply missing = call({{"operation", "getToken"}, {"username", "guest"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(error_of(missing), "BadRequest: Missing Password");
}

// An administrator token works, is renewed, and the renewed token works too; a guest token and
// unknown operations are refused.
TEST_F(SessionTest, AdminLoginRenewalAndPermissions) {
    const std::string admin = login("admin", "admin-pw");
    EXPECT_EQ(call({{"operation", "getOnsiteCount"}, {"token", admin}}).status, 200);

    const TestReply renewed = call({{"operation", "renewToken"}, {"token", admin}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const std::string fresh(renewed.json().at("token").as_string());
    EXPECT_EQ(call({{"operation", "getOnsiteCount"}, {"token", fresh}}).status, 200);
    const json::array requests = sim_->requests();
    // The getOnsiteCount call made with the fresh token adds one upstream request, so the renewal
    // is second from the end.
    const auto& renewal = requests[requests.size() - 2].as_object();
    EXPECT_EQ(renewal.at("target"), "/api/Token/RenewToken");
    // The renewal names the old upstream token in its body and is authorized with that same token
    // as its bearer.
    const std::string old_token(json::parse(renewal.at("body").as_string()).at("oldToken").as_string());
    EXPECT_EQ(text(renewal.at("authorization")), "Bearer " + old_token);

    // A guest login succeeds with any password but gives a token without this permission.
    const std::string guest = login("guest", "anything");
    const TestReply refused = call({{"operation", "getOnsiteCount"}, {"token", guest}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(error_of(refused), "Unauthorized: Operation Not Permitted");
    // An unknown operation gets the same refusal as a forbidden one.
    const TestReply unknown = call({{"operation", "noSuchOperation"}, {"token", admin}});
    EXPECT_EQ(error_of(unknown), "Unauthorized: Operation Not Permitted");
    // Unlike noSuchOperation, this name gets past the permission step and is refused later, with
    // 400 and a different message.
    const TestReply listed = call({{"operation", "listedWithoutRow"}, {"token", admin}});
    EXPECT_EQ(listed.status, 400);
    EXPECT_EQ(error_of(listed), "BadRequest: Operation not supported");
}

TEST_F(SessionTest, RefusalsAndFaultsOfTheStandIn) {
    // An upstream 401 on login is passed back as 401, with the upstream status in the message.
    const TestReply wrong = call({{"operation", "getToken"}, {"username", "admin"}, {"password", "nope"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(error_of(wrong), "Unauthorized: Failed to get back CW Token. (HTTP Status Code: 401)");

    const std::string token = login("guest", "x");
    // Each fault matches the upstream target by prefix and has a count of 1, so later calls in the
    // test see normal answers.
    sim_->fault({{"prefix", "/odata/api_SecurityGroups"}, {"count", 1}, {"status", 401}});
    TestReply reply = call({{"operation", "getSecurityGroups"}, {"token", token}});
    // An upstream 401 becomes 401 here, but the 403 below becomes 500; only 401 is treated as a
    // rejected token.
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(error_of(reply), "Unauthorized: Token Rejected from CW Server. 401");

    sim_->fault({{"prefix", "/odata/api_SecurityGroups"}, {"count", 1}, {"status", 403}});
    reply = call({{"operation", "getSecurityGroups"}, {"token", token}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(error_of(reply), "InternalServerError: Failed to get back Security Groups. (HTTP Status Code: 403)");

    // A 200 whose body is not JSON is reported as 400; only the prefix is checked because the rest
    // of the message is not fixed here.
    sim_->fault({{"prefix", "/api/Token"}, {"count", 1}, {"status", 200}, {"body", "<html>not json</html>"}});
    reply = call({{"operation", "getToken"}, {"username", "guest"}, {"password", "x"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_of(reply).rfind("BadRequest: ", 0), 0u);

    // The renewal target "/api/Token/RenewToken" starts with this prefix, so the fault hits it; a
    // failed renewal is reported as 401 whatever the upstream status.
    sim_->fault({{"prefix", "/api/Token"}, {"count", 1}, {"status", 500}});
    reply = call({{"operation", "renewToken"}, {"token", token}});
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(error_of(reply), "Unauthorized: Failed to renew CW Token. (HTTP Status Code: 500)");

    // A login whose connection closes without an answer is sent once, though
    // the server holds a kept connection from the calls above.
    sim_->clear_requests();
    // The upstream connection closes without an answer; after the clear above, a count of one
    // proves the login was not retried on the kept connection.
    sim_->fault({{"prefix", "/api/Token"}, {"count", 1}, {"close", true}});
    reply = call({{"operation", "getToken"}, {"username", "admin"}, {"password", "admin-pw"}});
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(error_of(reply).rfind("InternalServerError: ", 0), 0u) << reply.body;
    EXPECT_EQ(sim_->requests().size(), 1u);
}

// Builds its own servers without the fixture: one points at a port nothing listens on, the other
// at a socket that accepts connections but never answers.
TEST(SessionUnreachable, ClosedPortAndSilentServer) {
    // A closed port: connection failure.
    {
        ServerSetup setup;
        // free_port() supplies a port with no listener, so the upstream connect fails and the
        // caller gets 503.
        setup.config = server_config_for("http://127.0.0.1:" + std::to_string(free_port()));
        VisitorServer server(setup);
        ASSERT_TRUE(server.wait_ready());
        const TestReply reply = api_post(server.port(), json::parse(R"({"operation": "getToken", "username": "guest", "password": ""})"));
        EXPECT_EQ(reply.status, 503);
        const std::string message(reply.json().at("errorMessage").as_string());
        EXPECT_EQ(message.rfind("ServiceUnavailable: The Castwell Server is unreachable/offline.", 0), 0u) << message;
    }
    // A peer that accepts and never answers: response time-out after about 3 s.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero from the value-initialization, so bind picks a free port, which
    // getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections into the backlog even though nothing calls accept, so the
    // server's request connects and then waits.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ServerSetup setup;
    setup.config = server_config_for("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready());
    // Times the whole call to check that the wait ends on a response time-out, not immediately.
    const auto start = std::chrono::steady_clock::now();
    const TestReply reply = api_post(server.port(), json::parse(R"({"operation": "getToken", "username": "guest", "password": ""})"));
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(reply.status, 504);
    const std::string message(reply.json().at("errorMessage").as_string());
    EXPECT_EQ(message.rfind("GatewayTimeout: The Castwell Server is taking too long to respond.", 0), 0u) << message;
    // Only a lower bound, leaving slack below the time-out given in the comment above.
    EXPECT_GE(waited, 2500ms);
}
