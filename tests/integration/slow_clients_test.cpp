// Slow, silent and flooding clients through the real binary: a thousand idle
// connections, bodies that trickle in, TLS handshakes that never finish and a
// flood of connections far beyond the limit. Normal requests keep being served,
// memory stays bounded and service resumes at once when the flood stops.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/raw_client.hpp"
#include "support/visitor_server.hpp"

using namespace krl::test;
using namespace std::chrono_literals;

namespace {

// A normal client: a static page and an API call, each answered in time.
void expect_served(int port) {
    const TestReply page = raw_request(port, "GET / HTTP/1.0\r\n\r\n", 3s);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "home");
    const TestReply api = raw_request(port, post_head(2) + "{}", 3s);
    EXPECT_EQ(api.status, 400);
    EXPECT_EQ(api.body, R"({"errorMessage": "BadRequest: Missing operation parameter.", "errorCode": 400})");
}

}  // namespace

TEST(SlowClients, AThousandIdleAndTricklingConnectionsWhileOthersAreServed) {
    ServerSetup setup;
    setup.www_files = {{"index.html", "home"}};
    setup.config = ServerSetup::config_with_limits("header_timeout = 4\nbody_timeout = 4\n");
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    const long rss_before = resident_kib(server.process().pid());

    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1000; ++i) {
        idle.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
        if (i % 2) idle.back()->send("GET / HT");  // half a request line, then nothing
    }
    // Bodies that come a byte at a time.
    const std::string body = R"({"operation": "getToken"})";
    std::vector<std::unique_ptr<RawClient>> trickling;
    for (int i = 0; i < 20; ++i) {
        trickling.push_back(std::make_unique<RawClient>(server.port()));
        trickling.back()->send(post_head(body.size()) + body.substr(0, 1));
    }
    for (int round = 0; round < 10; ++round) {
        for (auto& client : trickling) client->send(body.substr(1 + static_cast<std::size_t>(round), 1));
        expect_served(server.port());
        std::this_thread::sleep_for(100ms);
    }
    const long rss_loaded = resident_kib(server.process().pid());
    EXPECT_LT(rss_loaded - rss_before, 64 * 1024) << rss_before << " KiB before, " << rss_loaded << " KiB with the load";

    // The idle connections and the unfinished bodies end at their time limits.
    for (auto& client : idle) EXPECT_TRUE(client->closed_within(8s));
    for (auto& client : trickling) EXPECT_TRUE(client->closed_within(8s));
    EXPECT_TRUE(server.process().running());
    expect_served(server.port());
}

TEST(SlowClients, UnfinishedTlsHandshakesDoNotHoldUpOthers) {
    ServerSetup setup;
    setup.self_signed = true;
    setup.www_files = {{"index.html", "home"}};
    setup.config = ServerSetup::default_config();
    setup.config.replace(setup.config.find("Https = false"), 13, "Https = true");
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();

    std::vector<std::unique_ptr<RawClient>> stuck;
    for (int i = 0; i < 200; ++i) {
        stuck.push_back(std::make_unique<RawClient>(server.port()));
        // Silent, or the first bytes of a ClientHello record and then nothing.
        if (i % 2) stuck.back()->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    }
    for (int i = 0; i < 5; ++i) {
        const TestReply reply = https_request(server.port(), "GET", "/");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "home");
    }
    // Plain HTTP spoken to the TLS port is not a handshake: closed, nothing else.
    EXPECT_EQ(raw_request(server.port(), "GET / HTTP/1.0\r\n\r\n", 3s).status, 0);
    EXPECT_TRUE(server.process().running());
}

TEST(SlowClients, AFloodBeyondTheLimitIsShedAndServiceResumesAtOnce) {
    ServerSetup setup;
    setup.www_files = {{"index.html", "home"}};
    setup.config = ServerSetup::config_with_limits("max_connections = 64\n");
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    const long rss_before = resident_kib(server.process().pid());
    {
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 1000; ++i) {
            flood.push_back(std::make_unique<RawClient>(server.port()));
            if (i % 3 == 0) flood.back()->send("GET / HTTP/1.0\r\nX-Pad: ");  // a head that never ends
        }
        // Served while the flood still holds its sockets: the connections ahead of
        // it in the queue are accepted and the waiting ones shed (each after a
        // short grace), so it comes through in a few seconds.
        const auto start = std::chrono::steady_clock::now();
        const TestReply reply = raw_request(server.port(), "GET / HTTP/1.0\r\n\r\n", 20s);
        EXPECT_EQ(reply.status, 200);
        std::cout << "served during the flood after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                  << " ms\n";
        EXPECT_LT(resident_kib(server.process().pid()) - rss_before, 64 * 1024);
    }
    // The flood has gone: service is back at once.
    const auto start = std::chrono::steady_clock::now();
    expect_served(server.port());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(server.process().running());
}
