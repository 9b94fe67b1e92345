// The front door under abuse, through the real binary: forged and huge caller
// text in the log, connection slots held by silent clients, and request
// bodies beyond the memory budget.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/castwell_sim.hpp"
#include "support/http.hpp"
#include "support/raw_client.hpp"
#include "support/visitor_server.hpp"
#include "utils/json_text.hpp"

using namespace krl::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Caller text in the log, with the real stand-in behind the server (debug
// mode, so the request dumps are written too).
class CallerTextInLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new CastwellSim();
        ServerSetup setup;
        setup.config = server_config_for(sim_->base_url(), true);
        server_ = new VisitorServer(setup);
        ASSERT_TRUE(server_->wait_ready()) << server_->process().err();
        const TestReply login =
            api_post(server_->port(), json::object{{"operation", "getToken"}, {"username", "guest"}, {"password", ""}});
        ASSERT_EQ(login.status, 200) << login.body;
        token_ = std::string(login.json().at("token").as_string());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete sim_;
        server_ = nullptr;
        sim_ = nullptr;
    }
    static TestReply photo_of(const std::string& uid) {
        return api_post(server_->port(),
                        json::object{{"operation", "getCardHolderPhoto"}, {"token", token_}, {"uid", uid}});
    }
    static inline CastwellSim* sim_ = nullptr;
    static inline VisitorServer* server_ = nullptr;
    static inline std::string token_;
};

}  // namespace

TEST_F(CallerTextInLogTest, ForgedRecordShowsUpEscapedOnOneLine) {
    const std::string forged = "> 2026-01-01 00:00:00,000 [INFO:main]\tServer started on port 1";
    const std::size_t before = server_->process().err().size();
    const TestReply reply = photo_of("x\n" + forged + "\x1b[2J\r");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(std::string(reply.json().at("errorMessage").as_string()), "BadRequest: Malformed UID x\n" + forged + "\x1b[2J\r");
    // Raw bytes that are not UTF-8 in a request path.
    EXPECT_EQ(raw_request(server_->port(), "GET /caf\xff\xfe.html HTTP/1.0\r\n\r\n").status, 404);
    ASSERT_TRUE(server_->process().wait_for("Request Path: caf\\xff\\xfe.html", 5s));

    const std::string log = server_->process().err().substr(before);
    EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\xff'), std::string::npos);
    EXPECT_NE(log.find("Malformed UID x\\n> 2026-01-01 00:00:00,000 [INFO:main]\\tServer started on port 1\\x1b[2J\\r"),
              std::string::npos)
        << log;
    // Every line of the log is a record or an indented trace line.
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_TRUE(line.rfind("> ", 0) == 0 || line.rfind("  ", 0) == 0 || line.rfind("Traceback", 0) == 0) << line;
}

TEST_F(CallerTextInLogTest, HugeValueShowsUpCut) {
    const std::string uid(3 * 1024 * 1024, 'u');
    const std::size_t before = server_->process().err().size();
    const TestReply reply = photo_of(uid);
    EXPECT_EQ(reply.status, 400);
    ASSERT_TRUE(server_->process().wait_for("BrenwickKRLError Exception thrown: BadRequest: Malformed UID uuu", 5s));
    const std::string log = server_->process().err().substr(before);
    // The body dump, the error line and its trace, each cut: kilobytes, not megabytes.
    EXPECT_LT(log.size(), 30'000u) << log.substr(0, 2000);
    EXPECT_NE(log.find("...[cut "), std::string::npos);
    EXPECT_NE(log.find("Request Body: "), std::string::npos);
    EXPECT_EQ(log.find(std::string(1100, 'u')), std::string::npos);
}

TEST(ConnectionSlots, SilentConnectionsFillingTheSlotsDoNotLockOutANewClient) {
    ServerSetup setup;
    setup.www_files = {{"index.html", "home"}};
    setup.config = ServerSetup::config_with_limits("max_connections = 16\n");
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawClient>(server.port()));
    std::this_thread::sleep_for(500ms);  // older than the grace a new connection gets

    // Served at once on a quiet machine; the bound leaves room for a loaded one.
    const TestReply reply = raw_request(server.port(), "GET / HTTP/1.0\r\n\r\n", 3s);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "home");
    EXPECT_TRUE(server.process().wait_for("Slots nearly full", 5s));
}

TEST(ConnectionSlots, PerAddressLimitAndHeaderTimeLimit) {
    ServerSetup setup;
    setup.www_files = {{"index.html", "home"}};
    setup.config = ServerSetup::config_with_limits("max_connections_per_address = 3\nexempt_loopback = false\nheader_timeout = 3\n");
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    RawClient a(server.port()), b(server.port()), c(server.port());
    ASSERT_TRUE(a.connected() && b.connected() && c.connected());
    b.send("GET / HT");  // half a request line, then nothing
    // Each event loop accepts on its own: let them take these three first.
    std::this_thread::sleep_for(300ms);
    RawClient over(server.port());
    const TestReply refused = over.read_reply(2s);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.reason, "Too many connections from this address");
    // Another address is served meanwhile.
    RawClient other(server.port(), "127.0.0.2");
    other.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(other.read_reply(2s).status, 200);
    // A request head that does not arrive within the header time limit ends the connection.
    EXPECT_TRUE(a.closed_within(6s));
    EXPECT_TRUE(b.closed_within(6s));
}

TEST(RequestMemoryBudget, BodiesBeyondTheBudgetAreRefusedAndAdmittedOnesAreServed) {
    ServerSetup setup;
    // A body is admitted with room to parse it: four times its size.
    setup.config = ServerSetup::config_with_limits("request_memory = 4M\nrequest_memory_per_address = 2M\nexempt_loopback = false\n");
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    const std::string body = R"({"operation": "getToken", "username": ")" + std::string(400'000, 'a') + R"("})";
    // Two clients each send all but the last byte of a large body, then stall.
    RawClient first(server.port(), "127.0.0.1"), second(server.port(), "127.0.0.2");
    first.send(post_head(body.size() + 1) + body);
    second.send(post_head(body.size() + 1) + body);
    std::this_thread::sleep_for(300ms);

    // The same address is over its share; a third address is over the budget.
    for (const char* source : {"127.0.0.1", "127.0.0.3"}) {
        RawClient more(server.port(), source);
        more.send(post_head(body.size()) + body);
        const TestReply reply = more.read_reply(5s);
        EXPECT_EQ(reply.status, 503) << source;
        EXPECT_EQ(reply.json().at("errorCode"), 503) << reply.body;
    }
    EXPECT_TRUE(server.process().wait_for("request memory budget full", 5s));
    // A small request still fits, and the admitted bodies finish normally.
    RawClient small(server.port(), "127.0.0.4");
    small.send(post_head(2) + "{}");
    EXPECT_EQ(small.read_reply(5s).body,
              R"({"errorMessage": "BadRequest: Missing operation parameter.", "errorCode": 400})");
    for (RawClient* stalled : {&first, &second}) {
        stalled->send(" ");
        const TestReply reply = stalled->read_reply(5s);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(std::string(reply.json().at("errorMessage").as_string()), "BadRequest: Missing Password")
            << reply.body;
    }
}

// A reply larger than one written piece (here several megabytes of security
// groups planted in the stand-in) comes whole, to a slow reader too, with a
// Content-Length that matches and the same text as when built in one piece.
TEST_F(CallerTextInLogTest, LargeReplyComesWholeWithItsLength) {
    json::array groups;
    for (int i = 0; i < 6000; ++i)
        groups.push_back(json::object{{"uid", i}, {"name", "Gr\xc3\xbcppe \"" + std::to_string(i) + "\" " + std::string(300, 'n')}});
    sim_->fault(json::object{{"prefix", "/odata/api_SecurityGroups"},
                             {"count", 2},
                             {"status", 200},
                             {"body", json::serialize(json::object{{"value", groups}})}});
    const std::string expected = krl::to_json_text(groups);
    ASSERT_GT(expected.size(), 2'000'000u);
    const std::string request = json::serialize(json::object{{"operation", "getSecurityGroups"}, {"token", token_}});
    for (const auto pause : {0ms, 2ms}) {
        SCOPED_TRACE(pause.count());
        RawClient client(server_->port(), "127.0.0.1", 16 * 1024);
        client.send(post_head(request.size()) + request);
        const TestReply reply = client.read_reply(60s, pause);
        ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(expected.size()));
        EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes against " << expected.size();
    }
}
