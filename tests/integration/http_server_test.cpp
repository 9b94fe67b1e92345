// The real server binary over real sockets: static files, refusals,
// malformed requests and POST errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/http.hpp"
#include "support/visitor_server.hpp"

using namespace krl::test;
namespace json = boost::json;

namespace {

class HttpServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerSetup setup;
        setup.www_files = {{"index.html", "<h1>home</h1>"},
                           {"about.html", "about page"},
                           {"app.js", "let x = 1;"},
                           {"pic.jpg", "JPEGDATA"},
                           {"a%20b.html", "escaped name"},
                           {"folder.html/keep", "x"}};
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
        if (c.reason) {
            EXPECT_EQ(reply.reason, c.reason);
        }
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
    auto post = [](const std::string& target, const std::string& body) {
        return "POST " + target + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::string million_numbers = "[1";
    for (int i = 0; i < 1'000'000; ++i) million_numbers += ",1";
    million_numbers += "]";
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
        ASSERT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
        EXPECT_EQ(reply.body, "{\"errorMessage\": \"" + c.message + "\", \"errorCode\": " + std::to_string(c.status) + "}");
    }
}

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
    for (int fd : idle) ::close(fd);
}

TEST_F(HttpServerTest, AccessLogLinesNameTheClient) {
    http_get(port(), "/missing.html");
    ASSERT_TRUE(server_->process().wait_for("127.0.0.1: 404, Resource Not Found", std::chrono::seconds(5)));
}
