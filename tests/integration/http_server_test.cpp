// The real server binary over real sockets: static files, refusals,
// malformed requests and POST errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "support/http.hpp"
#include "support/visitor_server.hpp"

using namespace krl::test;
namespace json = boost::json;

namespace {

// One server for the whole suite, shared by every test; changing.html is rewritten and removed by
// one test and read by no other.
class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerSetup setup;
        // "a%20b.html" is stored with a literal %20 and served at /a%20b, so the target's escapes
        // are not decoded; "folder.html/keep" makes folder.html a directory; big.png is 6 MiB for
        // the slow-reader test.
        setup.www_files = {{"index.html", "<h1>home</h1>"},
                           {"about.html", "about page"},
                           {"app.js", "let x = 1;"},
                           {"pic.jpg", "JPEGDATA"},
                           {"a%20b.html", "escaped name"},
                           {"folder.html/keep", "x"},
                           {"changing.html", "first version"},
                           {"big.png", std::string(6 * 1024 * 1024, 'p')}};
        server_ = new VisitorServer(setup);
        ASSERT_TRUE(server_->wait_ready()) << server_->process().err();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }
    static VisitorServer* server_;
};

VisitorServer* HttpServerTest::server_ = nullptr;

}  // namespace

// "/" maps to index.html, a target without an extension gets ".html", a query string is dropped,
// and the Content-Type follows the extension, with "image/jpg" for .jpg.
TEST_F(HttpServerTest, ServesFilesWithHttp10AndContentLength) {
    struct Case {
        const char* target;
        const char* body;
        const char* type;
    };
    const Case cases[] = {
        {"/", "<h1>home</h1>", "text/html"},
        {"/about", "about page", "text/html"},
        {"/app.js?v=2", "let x = 1;", "application/javascript"},
        {"/pic.jpg", "JPEGDATA", "image/jpg"},
        {"/a%20b", "escaped name", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const TestReply reply = http_get(port(), c.target);
        EXPECT_EQ(reply.version, "HTTP/1.0");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Content-Type"), c.type);
        EXPECT_FALSE(reply.header("Date").empty());
        EXPECT_FALSE(reply.header("Server").empty());
        // Every reply says its length, so a body cut short can be told apart.
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    }
}

TEST_F(HttpServerTest, RefusalsCarryTheirMessageAsReasonPhrase) {
    struct Case {
        std::string request;
        int status;
        const char* reason;
    };
    // big.png is served, yet /x.PNG is refused, so the extension check is case-sensitive; "//" and
    // "/../" paths draw 401, a missing file or a directory 404, other methods including HEAD 501.
    const Case cases[] = {
        {"GET /x.PNG HTTP/1.0\r\n\r\n", 403, "Forbidden Extension"},
        {"GET /notes.txt HTTP/1.0\r\n\r\n", 403, "Forbidden Extension"},
        {"GET /../config.ini.html HTTP/1.0\r\n\r\n", 401, "Unauthorized"},
        {"GET //etc/passwd.html HTTP/1.0\r\n\r\n", 401, "Unauthorized"},
        {"GET /missing.html HTTP/1.0\r\n\r\n", 404, "Resource Not Found"},
        {"GET /docs/ HTTP/1.0\r\n\r\n", 404, "Resource Not Found"},
        {"GET /folder HTTP/1.0\r\n\r\n", 404, "Resource Not Found"},  // a directory
        {"PUT / HTTP/1.0\r\n\r\n", 501, "Unsupported method ('PUT')"},
        {"DELETE / HTTP/1.0\r\n\r\n", 501, "Unsupported method ('DELETE')"},
        {"HEAD / HTTP/1.0\r\n\r\n", 501, "Unsupported method ('HEAD')"},
        {"GARBAGE\r\n\r\n", 400, nullptr},
        {"GET / HTTP/9.9\r\n\r\n", 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const TestReply reply = raw_request(port(), c.request);
        EXPECT_EQ(reply.status, c.status);
        // For garbage and an unknown HTTP version only the status is checked; the reason phrase is
        // left open.
        if (c.reason) {
            EXPECT_EQ(reply.reason, c.reason);
        }
        // Every refusal closes the connection and sends an HTML page whose body contains the
        // status number.
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_EQ(reply.header("Content-Type"), "text/html;charset=utf-8");
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        EXPECT_NE(reply.body.find(std::to_string(c.status)), std::string::npos);
    }
}

TEST_F(HttpServerTest, PostErrorsAreJson) {
    struct Case {
        std::string request;
        int status;
        std::string message;
    };
    // Builds a POST whose Content-Length is the exact body size, so the server reads it whole.
    auto post = [](const std::string& target, const std::string& body) {
        return "POST " + target + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // "[1" plus a million ",1" plus "]" is 2,000,003 bytes, far below the 9 MiB body that draws
    // 413, so it is refused for what parsing it would cost, not for its length.
    std::string million_numbers = "[1";
    for (int i = 0; i < 1'000'000; ++i) million_numbers += ",1";
    million_numbers += "]";
    // Missing, non-numeric or negative Content-Length all fail as undecodable; a query string on
    // /api is ignored; an empty token (401, Empty Token), a null token (401, Missing Token) and no
    // token key (400) each get their own message.
    const Case cases[] = {
        {"POST /api HTTP/1.0\r\n\r\n", 400, "BadRequest - Unable to decode input"},
        {post("/api", "{not json"), 400, "BadRequest - Unable to decode input"},
        {post("/api", "\"\xff\""), 400, "BadRequest - Unable to decode input"},
        {"POST /api HTTP/1.0\r\nContent-Length: abc\r\n\r\n", 400, "BadRequest - Unable to decode input"},
        {"POST /api HTTP/1.0\r\nContent-Length: -5\r\n\r\n", 400, "BadRequest - Unable to decode input"},
        // The body is read by Content-Length only: transfer codings are refused.
        {"POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400,
         "BadRequest - Unable to decode input"},
        {"POST /api HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 400,
         "BadRequest - Unable to decode input"},
        {"POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}", 400,
         "BadRequest - Unable to decode input"},
        // Millions of tiny elements would take many times the body's size once parsed.
        {post("/api", million_numbers), 400, "BadRequest - Unable to decode input"},
        {post("/other", "{}"), 400, "BadRequest: Operation not supported"},
        {post("/api?x=1", "{}"), 400, "BadRequest: Missing operation parameter."},
        {post("/api", R"({"operation": "getSecurityGroups"})"), 400, "BadRequest: Missing Token Key"},
        {post("/api", R"({"operation": "getSecurityGroups", "token": ""})"), 401, "Unauthorized: Empty Token"},
        {post("/api", R"({"operation": "getSecurityGroups", "token": null})"), 401, "Unauthorized: Missing Token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const TestReply reply = raw_request(port(), c.request);
        // ASSERT ends the test at the first wrong status, so the exact-body check below never runs
        // on the wrong kind of reply.
        ASSERT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        // The JSON text is compared byte for byte: errorMessage comes first, then errorCode, with
        // a space after each colon.
        EXPECT_EQ(reply.body, "{\"errorMessage\": \"" + c.message + "\", \"errorCode\": " + std::to_string(c.status) + "}");
    }
}

// After the 413 the same server must still serve "/", so the oversized body did not take it down.
TEST_F(HttpServerTest, OversizedBodyIsRefusedWith413) {
    const std::string body(9 * 1024 * 1024, 'x');
    const TestReply reply = raw_request(port(), "POST /api HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                                    "\r\n\r\n" + body);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.json().at("errorCode"), 413);
    // The server still answers afterwards.
    EXPECT_EQ(http_get(port(), "/").status, 200);
}

TEST_F(HttpServerTest, SilentClientsDoNotBlockOthers) {
    std::vector<int> idle;
    // Twenty connections stay open during the request below; the odd ones, ten of them, send half
    // a request line and stop, the even ones send nothing.
    for (int i = 0; i < 20; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (i % 2) ::send(fd, "GET / HT", 8, 0);  // half a request line
        idle.push_back(fd);
    }
    const TestReply reply = http_get(port(), "/about");
    EXPECT_EQ(reply.status, 200);
    // Closed only after the request, so they held their connections the whole time.
    for (int fd : idle) ::close(fd);
}

// An access log line has the form "address: status, reason".
TEST_F(HttpServerTest, AccessLogLinesNameTheClient) {
    http_get(port(), "/missing.html");
    ASSERT_TRUE(server_->process().wait_for("127.0.0.1: 404, Resource Not Found", std::chrono::seconds(5)));
}

// Small files are kept in memory; a file changed or removed on disk is served
// as it now is within a few seconds (the check runs at most once a second).
TEST_F(HttpServerTest, ChangedAndRemovedFilesAreSeen) {
    // Read twice so that the later change is made after the file has already been served and kept
    // in memory.
    EXPECT_EQ(http_get(port(), "/changing").body, "first version");
    EXPECT_EQ(http_get(port(), "/changing").body, "first version");
    // The new text is longer, so the Content-Length check below also shows the length was taken
    // afresh.
    server_->dir().write("www/changing.html", "the second, longer version");
    TestReply reply;
    // Polls every 100 ms for up to 5 s and stops at the first reply that differs, since the disk
    // check runs at most once a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        reply = http_get(port(), "/changing");
        if (reply.body != "first version") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(reply.body, "the second, longer version");
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));

    // std::remove returns 0 on success; the test stops if the file could not be removed.
    ASSERT_EQ(std::remove(server_->dir().file("www/changing.html").c_str()), 0);
    int status = 0;
    const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls again until the first non-200 reply or 5 s, whichever comes first.
    do {
        status = http_get(port(), "/changing").status;
        if (status != 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < gone_by);
    EXPECT_EQ(status, 404);
}

// A file larger than the socket takes at once reaches a slow reader whole.
TEST_F(HttpServerTest, LargeFileReachesASlowReaderWhole) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer is shrunk to 8 KiB before connect, so it applies to the connection and
    // the 6 MiB file cannot fit in one write.
    const int small = 8 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /big.png HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's first write fills the buffers
    std::string raw;
    char buf[16384];
    // Reads until the server closes (recv returns 0) or an error; HTTP/1.0 replies end with the
    // close.
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const TestReply reply = parse_reply(raw);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(6 * 1024 * 1024));
    // EXPECT_TRUE with == rather than EXPECT_EQ, so a mismatch prints the body size instead of 6
    // MiB of text.
    EXPECT_TRUE(reply.body == std::string(6 * 1024 * 1024, 'p')) << reply.body.size();
}

// Without multi-threading each connection is served whole before the next
// is accepted: a request whose head arrives in pieces holds the next client
// until it is complete, and both are answered.
TEST(HttpServerSingleThreaded, ServesOneConnectionAfterTheOther) {
    ServerSetup setup;
    setup.www_files = {{"index.html", "home"}};
    std::string config = ServerSetup::default_config();
    // 21 is the length of "multi_threaded = true"; if the default config lacked that text, find
    // would return npos and replace would throw.
    config.replace(config.find("multi_threaded = true"), 21, "multi_threaded = false");
    setup.config = config;
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, "GET / HT", 8, 0);
    // Completes the first request 300 ms later; until then the http_get below cannot be served.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::send(fd, "TP/1.0\r\n\r\n", 10, 0);
    });
    // The second client is answered only after the first connection is complete.
    EXPECT_EQ(http_get(server.port(), "/").body, "home");
    later.join();
    std::string raw;
    char buf[4096];
    // Reads the first client's reply until the server closes the connection.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(parse_reply(raw).body, "home");
}
