// Visitor requests through the real server when things go wrong: many
// kiosks filing at once, a read-only or full disk under the local store, a
// mail server that refuses, stays silent or drops the submission, and a
// DynamoDB endpoint that is down or answers with faults. Each gets its
// documented status in bounded time, the server keeps serving, and nothing
// already stored is lost.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "support/castwell_sim.hpp"
#include "support/http.hpp"
#include "support/local_http_peer.hpp"
#include "support/small_disk.hpp"
#include "support/smtp_catcher.hpp"
#include "support/visitor_server.hpp"

namespace krl::test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Replaces only the first occurrence and returns the text unchanged if `from` is absent.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The stand-in's configuration with the visitor request rows allowed and the
// given [SMTP] section.
std::string request_config(const CastwellSim& sim, const std::string& smtp, int max_records = 100) {
    // The rows are widened by inserting names after known anchors; if an anchor is missing, the
    // config stays unchanged without any warning.
    std::string config = server_config_for(sim.base_url());
    config = replace(config, "guest = renewToken,", "guest = renewToken,newVisitorRequest,");
    config = replace(config, "admin = ", "admin = getVisitorRequest,getVisitorRequests,");
    // The SMTP section comes last, so callers can pass any complete section text.
    return config + "\n[Admin]\nemails = security@site.example\nhost = https://visitors.site.example\n\n" +
           "[RequestDatabase]\nmax_records = " + std::to_string(max_records) + "\n\n" + smtp;
}

// A server on the local store whose working directory (the database's
// folder) is `cwd`.
std::unique_ptr<VisitorServer> local_server(const std::string& config, const std::string& cwd) {
    // LOCAL_SERVER=1 selects the local store, and the working directory holds its database file.
    ServerSetup setup;
    setup.config = config;
    setup.env = {"LOCAL_SERVER=1"};
    setup.cwd = cwd;
    auto server = std::make_unique<VisitorServer>(setup);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(server->wait_ready()) << server->process().err();
    return server;
}

std::string token_for(int port, const std::string& user, const std::string& password) {
    const TestReply reply =
        api_post(port, json::object{{"operation", "getToken"}, {"username", user}, {"password", password}});
    // Failure gives an empty token, so the calls made with it fail visibly later.
    return reply.status == 200 ? std::string(reply.json().at("token").as_string()) : "";
}

// A photo of photo_size 'P' characters is added only when the size is non-zero.
json::object request_body(const std::string& token, const std::string& first, std::size_t photo_size = 0) {
    json::object body{{"operation", "newVisitorRequest"},
                      {"token", token},
                      {"firstName", first},
                      {"lastName", "Lovelace"},
                      {"company", "Analytical Engines"},
                      {"email", "ada@visitor.example"},
                      {"fromDateTimeValid", "2026-12-17T09:00:00"},
                      {"toDateTimeValid", "2026-12-17T17:00:00"}};
    if (photo_size) body["photo"] = std::string(photo_size, 'P');
    return body;
}

std::string error_of(const TestReply& reply) {
    // Status 0 stands for no reply; a body that is not JSON falls back to its first 300
    // characters.
    if (reply.status == 0) return "(no reply)";
    try {
        return std::string(reply.json().at("errorMessage").as_string());
    } catch (const std::exception&) {
        return reply.body.substr(0, 300);
    }
}

// The request ids ("uid-timestamp") of the stored list, as an administrator sees it.
std::set<std::string> stored_ids(int port, const std::string& admin) {
    const TestReply listed = api_post(port, json::object{{"operation", "getVisitorRequests"}, {"token", admin}});
    EXPECT_EQ(listed.status, 200) << listed.body.substr(0, 300);
    std::set<std::string> ids;
    // A refused list gives an empty set, so any comparison with filed requests fails too.
    if (listed.status != 200) return ids;
    const json::value list = listed.json();
    for (const auto& row : list.as_array())
        ids.insert(std::to_string(row.as_array()[0].as_int64()) + "-" + std::string(row.as_array()[1].as_string()));
    return ids;
}

// --- many clients ----------------------------------------------------------

TEST(RequestsUnderLoad, ManyKiosksFilingAtOnceLoseNoRequest) {
    CastwellSim sim;
    SmtpCatcher smtp;
    TempDir work("krl-many-kiosks");
    const auto server = local_server(request_config(sim, smtp.smtp_config()), work.path());
    const std::string guest = token_for(server->port(), "guest", "any");
    const std::string admin = token_for(server->port(), "admin", "admin-pw");

    // 12 clients each file 4 requests with 20000-byte photos: 48 in all.
    constexpr int kClients = 12;
    constexpr int kEach = 4;
    std::vector<std::vector<std::string>> ids(kClients);
    std::vector<std::string> failures(kClients);
    {
        // The jthreads join when the block ends, so the results below are read only after every
        // client has finished.
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&, c] {
                for (int i = 0; i < kEach; ++i) {
                    const TestReply filed = api_post(
                        server->port(), request_body(guest, "Kiosk" + std::to_string(c) + "-" + std::to_string(i), 20000));
                    if (filed.status != 200) {
                        failures[c] += std::to_string(filed.status) + " " + error_of(filed) + "; ";
                        continue;
                    }
                    ids[c].emplace_back(filed.json().at("rid").as_string());
                }
            });
    }
    std::set<std::string> filed;
    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(failures[c], "") << "client " << c;
        filed.insert(ids[c].begin(), ids[c].end());
    }
    // 48 distinct request ids: no two filings got the same id.
    EXPECT_EQ(filed.size(), static_cast<std::size_t>(kClients * kEach));
    // The stored list must match the filed set exactly, with nothing lost and nothing extra.
    EXPECT_EQ(stored_ids(server->port(), admin), filed);
    // One notice per stored request, allowing up to 30 s for delivery.
    EXPECT_TRUE(smtp.wait_for(kClients * kEach, std::chrono::seconds(30)));
    EXPECT_EQ(smtp.messages().size(), static_cast<std::size_t>(kClients * kEach));
}

// --- the disk under the local store ----------------------------------------

TEST(StoreOnABadDisk, AReadOnlyDatabaseIsAClearErrorAndKeepsWhatIsStored) {
    CastwellSim sim;
    SmtpCatcher smtp;
    const std::string config = request_config(sim, smtp.smtp_config());
    // A read-only file system where mounting is possible (root, where file
    // modes do not stop writes), else read-only modes on the file and folder.
    std::unique_ptr<SmallDisk> disk;
    TempDir plain("krl-read-only");
    // A 64 MiB file system when one can be mounted; otherwise the plain temporary directory.
    if (SmallDisk::available()) disk = std::make_unique<SmallDisk>(64 * 1024 * 1024);
    const std::string dir = disk ? disk->path() : plain.path();

    std::set<std::string> filed;
    {
        // A first server stores two requests while the disk is still writable.
        const auto writer = local_server(config, dir);
        const std::string guest = token_for(writer->port(), "guest", "any");
        for (int i = 0; i < 2; ++i) {
            const TestReply reply = api_post(writer->port(), request_body(guest, "Stored" + std::to_string(i), 5000));
            ASSERT_EQ(reply.status, 200) << reply.body;
            filed.emplace(reply.json().at("rid").as_string());
        }
    }  // stopped: nothing holds the file open for writing
    if (disk) {
        // Makes the mounted file system read-only; without a mount, the mode bits on the file and
        // folder are changed instead.
        ASSERT_TRUE(disk->set_read_only(true));
    } else {
        ::chmod((dir + "/localDatabase.db").c_str(), 0444);
        ::chmod(dir.c_str(), 0555);
    }

    {
        const auto reader = local_server(config, dir);
        const std::string guest = token_for(reader->port(), "guest", "any");
        const std::string admin = token_for(reader->port(), "admin", "admin-pw");
        const TestReply refused = api_post(reader->port(), request_body(guest, "Refused", 5000));
        EXPECT_EQ(refused.status, 500) << refused.body;
        // The error must say both that the request database failed and that it is read-only.
        EXPECT_EQ(error_of(refused).rfind("InternalServerError: Request database", 0), 0u) << error_of(refused);
        EXPECT_NE(error_of(refused).find("read-only"), std::string::npos) << error_of(refused);
        // Reading needs the log's index beside the file, which cannot be
        // made here: the list is refused just as clearly.
        const TestReply listed = api_post(reader->port(), json::object{{"operation", "getVisitorRequests"}, {"token", admin}});
        EXPECT_EQ(listed.status, 500);
        EXPECT_NE(error_of(listed).find("read-only"), std::string::npos) << error_of(listed);
    }
    // Only the writer's two requests got notices.
    EXPECT_EQ(smtp.messages().size(), 2u);  // no notice for the refused request

    // Restores write access before the third server opens the store.
    if (disk) {
        ASSERT_TRUE(disk->set_read_only(false));
    } else {
        ::chmod(dir.c_str(), 0755);
        ::chmod((dir + "/localDatabase.db").c_str(), 0644);
    }
    const auto again = local_server(config, dir);
    // Both earlier requests survived the read-only phase.
    EXPECT_EQ(stored_ids(again->port(), token_for(again->port(), "admin", "admin-pw")), filed);
}

TEST(StoreOnABadDisk, AFullDiskIsAClearErrorAndKeepsWhatIsStored) {
    // Skipped when no file system of its own can be mounted.
    if (!SmallDisk::available()) GTEST_SKIP() << "a small file system of its own needs root to mount";
    CastwellSim sim;
    SmtpCatcher smtp;
    // A 6 MiB disk takes only a few requests with 900000-byte photos, so one of the twelve tries
    // fills it.
    SmallDisk disk(6 * 1024 * 1024);
    const auto server = local_server(request_config(sim, smtp.smtp_config()), disk.path());
    const std::string guest = token_for(server->port(), "guest", "any");
    const std::string admin = token_for(server->port(), "admin", "admin-pw");

    // Requests of a megabyte each until the disk is full.
    std::set<std::string> filed;
    TestReply full;
    // Stops at the first refusal: `full` keeps status 0 until then, so its status ends the loop.
    for (int i = 0; i < 12 && full.status == 0; ++i) {
        const TestReply reply = api_post(server->port(), request_body(guest, "Big" + std::to_string(i), 900000));
        if (reply.status == 200)
            filed.emplace(reply.json().at("rid").as_string());
        else
            full = reply;
    }
    ASSERT_FALSE(filed.empty());
    EXPECT_EQ(full.status, 500) << full.body.substr(0, 300);
    EXPECT_EQ(error_of(full).rfind("InternalServerError: Request database", 0), 0u) << error_of(full);
    EXPECT_NE(error_of(full).find("full"), std::string::npos) << error_of(full);

    // Still serving; every request stored before is there, the refused one is not.
    EXPECT_EQ(api_post(server->port(), request_body(guest, "Again", 900000)).status, 500);
    EXPECT_EQ(stored_ids(server->port(), admin), filed);
    // Notices were sent only for stored requests.
    EXPECT_EQ(smtp.messages().size(), filed.size());
}

// --- the mail server --------------------------------------------------------

TEST(NoticeFaults, AMailServerThatRefusesHangsOrDropsFailsTheCallInTimeAndTheRequestStaysStored) {
    CastwellSim sim;
    SmtpCatcher dropping({{"mailer@visitors.test", "catcher-pw-0123"}}, {}, true);
    LocalHttpPeer silent(LocalHttpPeer::silent());  // accepts and never greets
    // The login lines are shared by the two cases that build their own SMTP section.
    const std::string login = "username = mailer@visitors.test\npassword = catcher-pw-0123\n";
    struct Case {
        const char* what;
        std::string smtp;
    } cases[] = {
        {"connection refused",
         "[SMTP]\nserver = 127.0.0.1\nport = " + std::to_string(closed_port()) + "\n" + login},
        {"silent past the wait",
         "[SMTP]\nserver = 127.0.0.1\nport = " + std::to_string(silent.port()) + "\n" + login + "wait_seconds = 2\n"},
        {"drops the connection during the submission", dropping.smtp_config()},
    };
    TempDir work("krl-notice-faults");
    // The working directory is reused by every case, so the stored count grows by one per case.
    std::size_t stored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto server = local_server(request_config(sim, c.smtp), work.path());
        const std::string guest = token_for(server->port(), "guest", "any");
        const std::string admin = token_for(server->port(), "admin", "admin-pw");
        const auto start = Clock::now();
        const TestReply filed = api_post(server->port(), request_body(guest, "Ada", 5000));
        // Each mail fault must end the call within 15 s.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(filed.status, 500) << filed.body;
        EXPECT_EQ(error_of(filed).rfind("InternalServerError: email fail", 0), 0u) << error_of(filed);
        // The request stays stored even though its notice failed.
        EXPECT_EQ(stored_ids(server->port(), admin).size(), ++stored);
    }
    // The dropping catcher must have no complete message.
    EXPECT_TRUE(dropping.messages().empty());
}

// --- the DynamoDB endpoint --------------------------------------------------

TEST(CloudStoreFaults, AnEndpointThatIsDownOrAnswersWithFaultsGivesAClearErrorInTime) {
    CastwellSim sim;
    SmtpCatcher smtp;
    // Each peer answers every request with one fixed status and body.
    LocalHttpPeer server_error(LocalHttpPeer::answer(
        500, R"({"__type":"com.amazonaws.dynamodb.v20120810#InternalServerError","message":"Internal server error"})"));
    LocalHttpPeer throttling(LocalHttpPeer::answer(
        400, R"({"__type":"com.amazonaws.dynamodb.v20120810#ProvisionedThroughputExceededException",)"
             R"("message":"The level of configured provisioned throughput for the table was exceeded"})"));
    LocalHttpPeer not_json(LocalHttpPeer::answer(200, "<html><body>Service Unavailable</body></html>"));
    struct Case {
        const char* what;
        std::string endpoint;
        const char* says;  // in every error message of the case
    } cases[] = {
        {"endpoint down", "http://127.0.0.1:" + std::to_string(closed_port()), "connect"},
        {"5xx", server_error.url(), "InternalServerError: Internal server error"},
        {"throttling", throttling.url(), "ProvisionedThroughputExceededException"},
        {"no JSON", not_json.url(), "no JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerSetup setup;
        setup.config = request_config(sim, smtp.smtp_config());
        // Without LOCAL_SERVER the server uses the cloud store; the AWS settings point it at the
        // case's endpoint with fixed credentials, and metadata lookups are turned off.
        setup.env = {"AWS_ENDPOINT_URL_DYNAMODB=" + c.endpoint, "AWS_REGION=us-east-1",
                     "AWS_ACCESS_KEY_ID=AKIDTESTVISITORS", "AWS_SECRET_ACCESS_KEY=test-secret",
                     "AWS_EC2_METADATA_DISABLED=true"};
        VisitorServer server(setup);
        ASSERT_TRUE(server.wait_ready()) << server.process().err();
        const std::string guest = token_for(server.port(), "guest", "any");
        const std::string admin = token_for(server.port(), "admin", "admin-pw");
        // Covers a write, a single read and a list, so each path through the store meets the
        // fault.
        const json::object calls[] = {
            request_body(guest, "Ada", 5000),
            {{"operation", "getVisitorRequest"}, {"token", admin}, {"rid", "12345678901234567890-1765000000"}},
            {{"operation", "getVisitorRequests"}, {"token", admin}},
        };
        for (const auto& call : calls) {
            const auto start = Clock::now();
            const TestReply reply = api_post(server.port(), call);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << call.at("operation");
            // Every fault becomes a 500 whose message carries the case's text.
            EXPECT_EQ(reply.status, 500) << call.at("operation") << ": " << reply.body.substr(0, 300);
            EXPECT_EQ(error_of(reply).rfind("InternalServerError: ", 0), 0u) << error_of(reply);
            EXPECT_NE(error_of(reply).find(c.says), std::string::npos) << error_of(reply);
        }
        // After the faults the server still issues tokens.
        EXPECT_FALSE(token_for(server.port(), "guest", "any").empty());  // still serving
    }
    // No notice was sent for a request that was never stored, so the mail is sent only after the
    // store accepts the request.
    EXPECT_TRUE(smtp.messages().empty());  // nothing announced that was not stored
}

}  // namespace
}  // namespace krl::test
