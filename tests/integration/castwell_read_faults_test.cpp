// How faults of the Castwell server's answer to the security-group read reach
// the caller, through the real server binary with one handler thread per
// request and with a single thread: each ends in its status within the time
// limits, and the server goes on serving. A scripted loopback peer stands in
// for the Castwell server: it hands out a bearer token at the login, then
// answers the read with the fault.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/local_http_peer.hpp"
#include "support/castwell_sim.hpp"
#include "support/visitor_server.hpp"

using namespace krl::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

using Responder = LocalHttpPeer::Responder;

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
const std::string kGroupsTarget = "/odata/api_SecurityGroups";
// Members the server has no use for, and text beyond ASCII, must come through.
const std::string kGroups =
    R"([{"uid": "6f1c2a90-0b1d-4e8a-9c53-1f2e3d4c5b6a", "name": "Visitors"},)"
    R"( {"uid": "0d9e8f7a-6b5c-4d3e-2f1a-0b9c8d7e6f5a", "name": "Contractors \u2013 Level 2", "note": null}])";

std::string groups_reply(const std::string& groups) {
    return R"({"@odata.context": "https://cw/odata/$metadata#api_SecurityGroups", "value": )" + groups + "}";
}

// Hands out "cw-1", "cw-2", ... as Castwell bearer tokens, one per login.
LocalHttpPeer::Route token_route() {
    auto issued = std::make_shared<std::atomic<int>>(0);
    return {"POST", "/api/Token", [issued](PeerConnection& conn, const ReceivedRequest&) {
                const std::string token = "cw-" + std::to_string(++*issued);
                conn.send(LocalHttpPeer::reply_text(200, R"({"token": ")" + token + R"("})"));
            }};
}

Responder answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    return [status, body = std::move(body), delay](PeerConnection& conn, const ReceivedRequest&) {
        std::this_thread::sleep_for(delay);
        conn.send(LocalHttpPeer::reply_text(status, body));
    };
}

// Sends `bytes` and leaves; with `reset` the connection is torn down with a
// TCP reset instead of an orderly close.
Responder send_and_leave(std::string bytes, bool reset = false) {
    return [bytes = std::move(bytes), reset](PeerConnection& conn, const ReceivedRequest&) {
        conn.send(bytes);
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
    };
}

Responder silent() {
    return [](PeerConnection& conn, const ReceivedRequest&) { conn.hold(); };
}

std::string config_for(const std::string& base_url, bool multi_threaded) {
    std::string config = server_config_for(base_url);
    const std::string on = "multi_threaded = true";
    const auto at = config.find(on);
    if (at == std::string::npos) throw std::logic_error("the test configuration no longer sets multi_threaded");
    if (!multi_threaded) config.replace(at, on.size(), "multi_threaded = false");
    return config;
}

std::string guest_login(int port) {
    const TestReply reply =
        api_post(port, json::parse(R"({"operation": "getToken", "username": "guest", "password": "x"})"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (reply.status != 200) return "";
    return std::string(reply.json().at("token").as_string());
}

TestReply read_groups(int port, const std::string& token) {
    return api_post(port, json::object{{"operation", "getSecurityGroups"}, {"token", token}});
}

struct ReadCase {
    const char* name;
    Responder groups;    // answers the read; empty: nothing listens any more when it is made
    int status;
    const char* prefix;  // of errorMessage; nullptr: the read succeeds with kGroups
};

}  // namespace

TEST(CastwellReadFaults, EachFaultEndsInItsStatusAndTheServerGoesOn) {
    const ReadCase cases[] = {
        {"good answer", answer(200, groups_reply(kGroups)), 200, nullptr},
        {"answer late but within the wait", answer(200, groups_reply(kGroups), 1000ms), 200, nullptr},
        {"nothing listening", nullptr, 503, "ServiceUnavailable: The Castwell Server is unreachable/offline."},
        {"silent past the wait", silent(), 504, "GatewayTimeout: The Castwell Server is taking too long to respond."},
        {"bad gateway", answer(502, "<html>bad gateway</html>"), 500,
         "InternalServerError: Failed to get back Security Groups. (HTTP Status Code: 502)"},
        {"token rejected", answer(401, R"({"Message": "Authorization has been denied"})"), 401,
         "Unauthorized: Token Rejected from CW Server. 401"},
        {"body cut short", send_and_leave(kHead + "Content-Length: 300\r\n\r\n{\"value\": [{\"uid\""), 500,
         "InternalServerError: "},
        {"reset inside the head", send_and_leave("HTTP/1.1 200 OK\r\nContent-Le", true), 500,
         "InternalServerError: "},
        {"reset inside the body", send_and_leave(kHead + "Content-Length: 300\r\n\r\n{\"value\": [", true), 500,
         "InternalServerError: "},
        {"closed before any answer", send_and_leave(""), 500, "InternalServerError: "},
        {"not JSON", answer(200, "value=Visitors"), 400, "BadRequest: Invalid JSON"},
        {"JSON without value", answer(200, R"({"@odata.context": "x", "values": []})"), 500,
         "InternalServerError: List security groups: the Castwell answer has no member 'value'"},
    };
    for (const bool multi_threaded : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (multi_threaded ? ", multi-threaded" : ", single thread"));
            std::vector<LocalHttpPeer::Route> routes{token_route()};
            if (c.groups) routes.push_back({"GET", kGroupsTarget, c.groups});
            auto peer = std::make_unique<LocalHttpPeer>(LocalHttpPeer::routes(std::move(routes)));
            ServerSetup setup;
            setup.config = config_for(peer->url(), multi_threaded);
            setup.www_files = {{"index.html", "<h1>kiosk</h1>"}};
            VisitorServer server(setup);
            ASSERT_TRUE(server.wait_ready()) << server.process().err();

            const std::string token = guest_login(server.port());
            ASSERT_FALSE(token.empty());
            if (!c.groups) peer.reset();

            const auto start = std::chrono::steady_clock::now();
            const TestReply reply = read_groups(server.port(), token);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
            EXPECT_EQ(reply.status, c.status) << reply.body;
            if (c.prefix) {
                const std::string message(reply.json().at("errorMessage").as_string());
                EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
            } else {
                EXPECT_EQ(reply.json(), json::parse(kGroups)) << reply.body;
            }
            if (peer) {
                const auto requests = peer->requests();
                ASSERT_EQ(requests.size(), 2u) << "the read must reach the peer exactly once";
                EXPECT_EQ(requests[1].method, "GET");
                EXPECT_EQ(requests[1].header("Authorization").value_or(""), "Bearer cw-1");
            }

            // Still serving, and still alive.
            EXPECT_EQ(http_get(server.port(), "/index.html").status, 200);
            EXPECT_TRUE(server.process().running());
        }
    }
}

// Many reads at once, each answered after a short delay on a connection of
// its own: every caller gets the groups of its own Castwell token, so answers
// of concurrent transfers cannot be swapped unnoticed.
TEST(CastwellReadFaults, ConcurrentReadsEachGetTheirOwnAnswer) {
    constexpr int kCallers = 32;
    for (const bool multi_threaded : {true, false}) {
        SCOPED_TRACE(multi_threaded ? "multi-threaded" : "single thread");
        std::atomic<int> in_flight{0};
        std::atomic<int> most_in_flight{0};
        const Responder own_groups = [&](PeerConnection& conn, const ReceivedRequest& request) {
            const int now = ++in_flight;
            int most = most_in_flight;
            while (now > most && !most_in_flight.compare_exchange_weak(most, now)) continue;
            const std::string bearer = request.header("Authorization").value_or("");
            const std::string token = bearer.rfind("Bearer ", 0) == 0 ? bearer.substr(7) : "none";
            std::this_thread::sleep_for(100ms);
            --in_flight;
            conn.send(LocalHttpPeer::reply_text(200, groups_reply(R"([{"uid": ")" + token + R"(", "name": "x"}])")));
        };
        LocalHttpPeer peer(LocalHttpPeer::routes({token_route(), {"GET", kGroupsTarget, own_groups}}),
                           LocalHttpPeer::Serving::concurrently);
        ServerSetup setup;
        setup.config = config_for(peer.url(), multi_threaded);
        setup.www_files = {{"index.html", "<h1>kiosk</h1>"}};
        VisitorServer server(setup);
        ASSERT_TRUE(server.wait_ready()) << server.process().err();

        // One after another, so the n-th session holds "cw-n".
        std::vector<std::string> tokens;
        for (int i = 0; i < kCallers; ++i) tokens.push_back(guest_login(server.port()));

        std::vector<std::optional<TestReply>> replies(kCallers);
        {
            std::vector<std::jthread> callers;
            for (int i = 0; i < kCallers; ++i)
                callers.emplace_back([&, i] { replies[i] = read_groups(server.port(), tokens[i]); });
        }
        for (int i = 0; i < kCallers; ++i) {
            SCOPED_TRACE("caller " + std::to_string(i + 1));
            ASSERT_TRUE(replies[i]);
            EXPECT_EQ(replies[i]->status, 200) << replies[i]->body;
            EXPECT_EQ(replies[i]->json(), json::parse(R"([{"uid": "cw-)" + std::to_string(i + 1) + R"(", "name": "x"}])"))
                << replies[i]->body;
        }
        EXPECT_EQ(peer.requests().size(), 2u * kCallers);
        // Else the reads never overlapped and nothing could have been mixed up.
        if (multi_threaded) {
            EXPECT_GE(most_in_flight.load(), 2);
        }
        EXPECT_EQ(http_get(server.port(), "/index.html").status, 200);
        EXPECT_TRUE(server.process().running());
    }
}

// Over HTTPS a request is read through a session on the loop rather than at
// accept; its read takes the same way, answers and faults alike.
TEST(CastwellReadFaults, OverHttpsTheReadEndsTheSameWay) {
    const std::pair<Responder, int> cases[] = {{answer(200, groups_reply(kGroups)), 200},
                                               {answer(502, "<html>bad gateway</html>"), 500}};
    for (const auto& [groups, status] : cases) {
        SCOPED_TRACE(status);
        LocalHttpPeer peer(LocalHttpPeer::routes({token_route(), {"GET", kGroupsTarget, groups}}));
        ServerSetup setup;
        setup.config = config_for(peer.url(), true);
        const std::string plain = "Https = false";
        ASSERT_NE(setup.config.find(plain), std::string::npos);
        setup.config.replace(setup.config.find(plain), plain.size(), "Https = on");
        setup.config += "\n[Https]\ncert_file = cert.pem\nkey_file = key.pem\n";
        setup.self_signed = true;
        VisitorServer server(setup);
        ASSERT_TRUE(server.wait_ready()) << server.process().err();

        const TestReply login = https_request(server.port(), "POST", "/api",
                                              R"({"operation": "getToken", "username": "guest", "password": "x"})");
        ASSERT_EQ(login.status, 200) << login.body << server.process().err();
        const std::string token(json::parse(login.body).at("token").as_string());
        const TestReply reply = https_request(
            server.port(), "POST", "/api",
            json::serialize(json::object{{"operation", "getSecurityGroups"}, {"token", token}}));
        EXPECT_EQ(reply.status, status) << reply.body;
        if (status == 200) {
            EXPECT_EQ(json::parse(reply.body), json::parse(kGroups));
        }
    }
}
