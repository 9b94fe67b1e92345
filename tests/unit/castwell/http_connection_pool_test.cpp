// The HTTP client with a connection pool, against real loopback sockets:
// reads keep and reuse connections, every change goes out once on a
// connection of its own, a reused handle carries nothing of the previous
// call, a read whose kept connection the server dropped is sent again without
// the caller noticing, and the failure kinds stay those of a fresh connection.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Castwell/http_client.hpp"
#include "errors/errors.hpp"
#include "support/local_http_peer.hpp"

namespace krl {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpPeer;
using test::PeerConnection;

constexpr std::chrono::milliseconds kShort{300};

// A keep-alive answer: the connection stays open for the next request.
std::string kept_reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Answers every request on a connection until the client closes it, or only
// the first `per_connection` ones (then closes; 0 = no limit).
LocalHttpPeer::Script keep_alive(std::size_t per_connection = 0) {
    return [per_connection](PeerConnection& c, LocalHttpPeer& peer) {
        for (std::size_t served = 0; per_connection == 0 || served < per_connection; ++served) {
            auto request = c.read_request();
            if (!request) return;
            const std::string target = request->target;
            peer.record(std::move(*request));
            c.send(kept_reply(200, R"({"target": ")" + target + "\"}"));
        }
    };
}

TEST(HttpConnectionPool, ReadsShareOneConnectionAndEveryChangeOpensItsOwn) {
    LocalHttpPeer peer(keep_alive(), LocalHttpPeer::Serving::concurrently);
    HttpConnectionPool pool;
    const HttpClient client(HttpClientOptions{kShort, "", &pool});
    const HttpClient other(HttpClientOptions{kShort, "", &pool});
    const BearerAuth auth("tok-1");

    // Each call follows one that set other options: a body, a method, a header.
    struct Call {
        const HttpClient* client;
        std::string method;
        std::string target;
        std::optional<std::string> body;
        bool with_auth;
    };
    const std::vector<Call> calls = {
        {&client, "GET", "/odata/w", std::nullopt, false},
        {&client, "POST", "/api/Token", R"({"a": 1})", true},
        {&client, "GET", "/odata/x?$filter=name%20ne%20'A'", std::nullopt, false},
        {&other, "PATCH", "/odata/a/../b(5)", R"({"x": true})", true},
        {&other, "GET", "/odata/y", std::nullopt, true},
        {&client, "DELETE", "/odata/c(7)", std::nullopt, false},
        {&other, "POST", "/api/Token/RenewToken", std::nullopt, false},
        {&client, "GET", "/odata/z", std::nullopt, false},
    };
    std::size_t changes = 0;
    for (const auto& call : calls) {
        SCOPED_TRACE(call.method + " " + call.target);
        const std::size_t before = peer.connections();
        const auto response =
            call.client->request(call.method, peer.url() + call.target, call.body, call.with_auth ? &auth : nullptr);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, R"({"target": ")" + call.target + "\"}");
        const bool read = call.method == "GET";
        if (!read) ++changes;
        // The first read connects; later reads reuse; every change connects.
        EXPECT_EQ(peer.connections(), before + (read && before > 0 ? 0 : 1));
    }

    const auto sent = peer.requests();
    ASSERT_EQ(sent.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].method + " " + calls[i].target);
        EXPECT_EQ(sent[i].request_line, calls[i].method + " " + calls[i].target + " HTTP/1.1");
        EXPECT_EQ(sent[i].body, calls[i].body.value_or(""));
        EXPECT_EQ(sent[i].header("authorization"),
                  calls[i].with_auth ? std::optional<std::string>("Bearer tok-1") : std::nullopt);
        EXPECT_EQ(sent[i].header("content-type"),
                  calls[i].body ? std::optional<std::string>("application/json") : std::nullopt);
    }
    EXPECT_EQ(peer.connections(), 1 + changes);
}

// The server takes each change and closes the connection without an answer
// (it may have acted on it). The change is not sent again: the caller gets
// the client's general failure, and the server saw it once.
TEST(HttpConnectionPool, AChangeIsNeverSentTwice) {
    LocalHttpPeer peer(
        [](PeerConnection& c, LocalHttpPeer& p) {
            while (auto request = c.read_request()) {
                const bool read = request->method == "GET";
                p.record(std::move(*request));
                if (!read) return;
                c.send(kept_reply(200, "{}"));
            }
        },
        LocalHttpPeer::Serving::concurrently);
    HttpConnectionPool pool;
    const HttpClient client(HttpClientOptions{kShort, "", &pool});
    for (const std::string method : {"POST", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        // A kept connection is there for the change to be tempted by.
        ASSERT_EQ(client.request("GET", peer.url() + "/warm").status, 200);
        const std::optional<std::string> body =
            method == "DELETE" ? std::nullopt : std::optional<std::string>(R"({"n": 1})");
        try {
            client.request(method, peer.url() + "/change", body);
            ADD_FAILURE() << "no failure";
        } catch (const HttpConnectionError& e) {
            ADD_FAILURE() << "connection failure: " << e.what();
        } catch (const HttpResponseTimeoutError& e) {
            ADD_FAILURE() << "time-out: " << e.what();
        } catch (const HttpClientError& e) {
            EXPECT_STRNE(e.what(), "");
        }
        std::size_t sent = 0;
        for (const auto& request : peer.requests()) sent += request.method == method ? 1 : 0;
        EXPECT_EQ(sent, 1u);
    }
}

TEST(HttpConnectionPool, WithoutAPoolEveryCallConnects) {
    LocalHttpPeer peer(keep_alive());
    const HttpClient client(HttpClientOptions{kShort, ""});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.request("GET", peer.url() + "/x").status, 200);
    EXPECT_EQ(peer.connections(), 3u);
}

// The server closes the kept connection: once while the pool holds it idle,
// once only when the next read has arrived (nothing answered). Either way the
// read goes out again on a new connection and succeeds.
TEST(HttpConnectionPool, AReadWhoseKeptConnectionWasClosedGoesOutAgain) {
    struct Case {
        const char* name;
        LocalHttpPeer::Script script;
    };
    std::vector<Case> cases;
    cases.push_back({"closed after the answer", keep_alive(1)});
    cases.push_back({"closed on the next request", [](PeerConnection& c, LocalHttpPeer& peer) {
                         auto first = c.read_request();
                         if (!first) return;
                         const bool answer_twice = peer.connections() > 1;
                         peer.record(std::move(*first));
                         c.send(kept_reply(200, "{}"));
                         auto second = c.read_request();
                         if (!second) return;
                         peer.record(std::move(*second));
                         if (answer_twice) c.send(kept_reply(200, "{}"));
                     }});
    for (auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        LocalHttpPeer peer(std::move(test_case.script));
        HttpConnectionPool pool;
        const HttpClient client(HttpClientOptions{kShort, "", &pool});
        EXPECT_EQ(client.request("GET", peer.url() + "/a").status, 200);
        std::this_thread::sleep_for(50ms);
        const auto second = client.request("GET", peer.url() + "/b?n=2");
        EXPECT_EQ(second.status, 200);
        EXPECT_EQ(peer.connections(), 2u);
        const auto sent = peer.requests();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().request_line, "GET /b?n=2 HTTP/1.1");
    }
}

TEST(HttpConnectionPool, FailureKindsAreThoseOfAFreshConnection) {
    HttpConnectionPool pool;
    const HttpClient client(HttpClientOptions{kShort, "", &pool});
    {
        // A silent answer on a connection that was reused is a response time-out
        // after the idle limit, not a connection failure.
        LocalHttpPeer peer([](PeerConnection& c, LocalHttpPeer& p) {
            auto first = c.read_request();
            if (!first) return;
            p.record(std::move(*first));
            c.send(kept_reply(200, "{}"));
            if (auto second = c.read_request()) p.record(std::move(*second));
            c.hold();
        });
        EXPECT_EQ(client.request("GET", peer.url() + "/a").status, 200);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.request("GET", peer.url() + "/b"), HttpResponseTimeoutError);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, kShort - 20ms);
        EXPECT_LT(waited, 5s);
        EXPECT_EQ(peer.connections(), 1u);
    }
    // The server of the kept connection is gone and nothing listens any more.
    std::string gone_url;
    {
        LocalHttpPeer peer(keep_alive());
        gone_url = peer.url() + "/a";
        EXPECT_EQ(client.request("GET", gone_url).status, 200);
    }
    EXPECT_THROW(client.request("GET", gone_url), HttpConnectionError);
    EXPECT_THROW(client.request("GET", "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/a"),
                 HttpConnectionError);
}

}  // namespace
}  // namespace krl
