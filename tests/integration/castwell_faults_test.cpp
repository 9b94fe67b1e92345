// How faults of the Castwell server's replies reach the caller: each ends in
// its documented status within the time limits, and the server goes on
// serving. The peer is a scripted loopback server standing in for the token
// service, so replies can be cut short or reset mid-way.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/http.hpp"
#include "support/local_http_peer.hpp"
#include "support/stand_in_suite.hpp"
#include "support/visitor_server.hpp"

using namespace krl::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

struct FaultCase {
    const char* name;
    LocalHttpPeer::Script script;
    int status;
    const char* prefix;
};

// Reads the request, then sends `bytes` and leaves; with `reset` the
// connection is torn down with a TCP reset instead of an orderly close.
LocalHttpPeer::Script send_and_leave(std::string bytes, bool reset = false) {
    return [bytes, reset](PeerConnection& conn, LocalHttpPeer& peer) {
        if (auto request = conn.read_request()) peer.record(std::move(*request));
        conn.send(bytes);
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
    };
}

LocalHttpPeer::Script answer_late(std::chrono::milliseconds delay) {
    return [delay](PeerConnection& conn, LocalHttpPeer& peer) {
        if (auto request = conn.read_request()) peer.record(std::move(*request));
        std::this_thread::sleep_for(delay);
        conn.send(LocalHttpPeer::reply_text(200, R"({"access_token": "late", "token_type": "bearer"})"));
    };
}

}  // namespace

TEST(CastwellFaults, EachFaultEndsInItsStatusAndTheServerGoesOn) {
    const FaultCase cases[] = {
        {"body cut short", send_and_leave(kHead + "Content-Length: 200\r\n\r\n{\"access_token\": \"ab"), 500,
         "InternalServerError: "},
        {"reset inside the head", send_and_leave("HTTP/1.1 200 OK\r\nContent-Le", true), 500, "InternalServerError: "},
        {"reset inside the body", send_and_leave(kHead + "Content-Length: 50\r\n\r\n{\"access", true), 500,
         "InternalServerError: "},
        {"closed before any answer", send_and_leave(""), 500, "InternalServerError: "},
        {"bad gateway", LocalHttpPeer::answer(502, "<html>bad gateway</html>"), 401,
         "Unauthorized: Failed to get back CW Token. (HTTP Status Code: 502)"},
        {"not JSON", LocalHttpPeer::answer(200, "access_token=abc"), 400, "BadRequest: "},
        {"answer past the wait limit", answer_late(3500ms), 504,
         "GatewayTimeout: The Castwell Server is taking too long to respond."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalHttpPeer peer(c.script);
        ServerSetup setup;
        setup.config = server_config_for(peer.url());
        setup.www_files = {{"index.html", "<h1>kiosk</h1>"}};
        VisitorServer server(setup);
        ASSERT_TRUE(server.wait_ready()) << server.process().err();

        const auto start = std::chrono::steady_clock::now();
        const TestReply reply = api_post(server.port(), json::parse(
            R"({"operation": "getToken", "username": "guest", "password": "x"})"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const std::string message(reply.json().at("errorMessage").as_string());
        EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
        EXPECT_EQ(peer.requests().size(), 1u) << "the login must reach the peer exactly once";

        // Still serving, and still alive.
        EXPECT_EQ(http_get(server.port(), "/index.html").status, 200);
        EXPECT_TRUE(server.process().running());
    }
}
