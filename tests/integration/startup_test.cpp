// Start-up of the real binary: banner, check lines, failures, idling, TLS.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

#include "support/http.hpp"
#include "support/visitor_server.hpp"

using namespace krl::test;
using namespace std::chrono_literals;

namespace {

// Puts the given lines under a [DEFAULT] header and the rest after them, e.g. config_with("port =
// 1") gives "[DEFAULT]\nport = 1\n".
std::string config_with(const std::string& defaults, const std::string& rest = "") {
    return "[DEFAULT]\n" + defaults + "\n" + rest;
}

// Splits on '\n'; a leading newline yields an empty first element (checked at lines[0] below), and
// a trailing newline adds no empty last element.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Uses the spellings "no" and "TRUE" and leaves out the Https and CW10 sections: each missing
// section is logged as an error, yet the server still starts.
TEST(Startup, BannerCheckLinesAndCleanStop) {
    ServerSetup setup;
    setup.config = config_with("port = {port}\nHttps = no\nDebug = TRUE\nmulti_threaded = false");
    setup.www_files = {{"index.html", "home"}};
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    const std::string err = server.process().err();
    EXPECT_NE(err.find("[ERROR:main]\tConfig file is missing Https section"), std::string::npos);
    EXPECT_NE(err.find("[ERROR:main]\tConfig file is missing CW10 section"), std::string::npos);
    EXPECT_NE(err.find("[DEBUG:root]\tDebug logging started"), std::string::npos);
    // multi_threaded = false must not log the multi-threading line.
    EXPECT_EQ(err.find("Multi-threading enabled"), std::string::npos);
    EXPECT_NE(err.find("[INFO:main]\tServer started on port " + std::to_string(server.port())), std::string::npos);

    const auto lines = lines_of(server.process().out());
    // The banner goes to stdout: an empty line, four lines of 107 characters, a rule of 109
    // underscores, and a title line padded to 107.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "");
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(lines[i].size(), 107u) << lines[i];
    EXPECT_EQ(lines[5], std::string(109, '_'));
    EXPECT_EQ(lines[7].size(), 107u);
    EXPECT_EQ(lines[7].rfind("  Wexholt Ruzidizceuticals Visitor Server - DEBUG MODE ", 0), 0u);
    EXPECT_NE(lines[7].find("Version 1.0 Rev."), std::string::npos);

    // Single-threaded still serves.
    EXPECT_EQ(http_get(server.port(), "/").status, 200);
    // SIGINT must end the process with exit status 0.
    EXPECT_EQ(server.process().stop(SIGINT), 0);
}

TEST(Startup, LogLineFormat) {
    VisitorServer server;
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    const auto lines = lines_of(server.process().err());
    bool found = false;
    for (const auto& line : lines) {
        if (line.find("Server started") == std::string::npos) continue;
        found = true;
        // "> 2024-05-17 09:41:07,311 [INFO:main]\tServer started on port N"
        ASSERT_GT(line.size(), 26u);
        EXPECT_EQ(line.substr(0, 2), "> ");
        EXPECT_EQ(line[6], '-');
        EXPECT_EQ(line[21], ',');
        EXPECT_EQ(line.substr(25, 13), " [INFO:main]\t");
    }
    EXPECT_TRUE(found);
}

// Each broken config logs a CRITICAL line, after which the process keeps running until it is sent
// SIGTERM.
TEST(Startup, ServingFailureLogsCriticalAndIdlesUntilTerminated) {
    struct Case {
        std::string config;
        std::string expected;
    };
    // The cases are: no multi_threaded, a non-numeric port, an unrecognized Https value, a
    // certificate file that does not exist, and an empty config.
    const Case cases[] = {
        {config_with("port = {port}\nHttps = false\nDebug = false"),
         "multi_threaded is missing from Config file DEFAULT section"},
        {config_with("port = eighty\nHttps = false\nDebug = false\nmulti_threaded = true"), "Critical Exception: "},
        {config_with("port = {port}\nHttps = maybe\nDebug = false\nmulti_threaded = true"), "Critical Exception: "},
        {config_with("port = {port}\nHttps = true\nDebug = false\nmulti_threaded = true",
                     "[Https]\ncert_file = nope.pem\nkey_file = nope.key\n"),
         "nope.pem does not exist"},
        {"", "Port missing from Config file DEFAULT section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ServerSetup setup;
        setup.config = c.config;
        VisitorServer server(setup);
        ASSERT_TRUE(server.process().wait_for("[CRITICAL:main]\tCritical Exception: ", 20s)) << server.process().err();
        EXPECT_NE(server.process().err().find(c.expected), std::string::npos);
        // A short pause before the running check, so a process that exits right after logging is
        // caught.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(server.process().running());
        // Even after the failure, SIGTERM ends the process with status 0.
        EXPECT_EQ(server.process().stop(SIGTERM), 0);
    }
}

// A port above 65535 passes config checking and fails only at listen time, after the banner and
// mode lines.
TEST(Startup, PortOutOfRangeFailsAfterTheBannerAndModeLines) {
    ServerSetup setup;
    setup.config = config_with("port = 70000\nHttps = false\nDebug = true\nmulti_threaded = true");
    VisitorServer server(setup);
    ASSERT_TRUE(server.process().wait_for("Critical Exception: ", 20s)) << server.process().err();
    const std::string err = server.process().err();
    const auto debug_line = err.find("[DEBUG:root]\tDebug logging started");
    const auto mode_line = err.find("[INFO:main]\tMulti-threading enabled");
    const auto critical = err.find("[CRITICAL:main]\tCritical Exception: Cannot listen on port 70000");
    ASSERT_NE(critical, std::string::npos) << err;
    // The debug line must come before the mode line and the mode line before the failure; a
    // missing line gives npos and fails these comparisons.
    EXPECT_LT(debug_line, mode_line);
    EXPECT_LT(mode_line, critical);
    EXPECT_EQ(err.find("Server started"), std::string::npos);
    const auto lines = lines_of(server.process().out());
    ASSERT_GE(lines.size(), 8u) << server.process().out();
    EXPECT_EQ(lines[5], std::string(109, '_'));
    EXPECT_NE(lines[7].find("DEBUG MODE"), std::string::npos);
    EXPECT_TRUE(server.process().running());
}

// "key" and "KEY" in one section are reported as a duplicate, so option names are compared without
// regard to case.
TEST(Startup, AFormatFaultLateInTheFileKeepsWhatWasReadBeforeIt) {
    ServerSetup setup;
    setup.config = ServerSetup::default_config() + "\n[Late]\nkey = 1\nKEY = 2\n";
    setup.www_files = {{"index.html", "home"}};
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    const std::string err = server.process().err();
    EXPECT_NE(err.find("[ERROR:main]\tWhile reading from '"), std::string::npos) << err;
    EXPECT_NE(err.find("config.ini' [line 28]: option 'key' in section 'Late' already exists"), std::string::npos)
        << err;
    // The check found everything that came before the fault.
    EXPECT_EQ(err.find("missing"), std::string::npos) << err;
    EXPECT_EQ(http_get(server.port(), "/").status, 200);
}

TEST(Startup, PortInUseIsCritical) {
    VisitorServer first;
    ASSERT_TRUE(first.wait_ready());
    ServerSetup setup;
    setup.config = ServerSetup::default_config();
    // Swaps the "{port}" placeholder (6 characters) for the first server's port, so the second one
    // cannot listen.
    setup.config.replace(setup.config.find("{port}"), 6, std::to_string(first.port()));
    VisitorServer second(setup);
    ASSERT_TRUE(second.process().wait_for("Critical Exception: ", 20s)) << second.process().err();
    EXPECT_TRUE(second.process().running());
}

// Without the default photo the process exits instead of idling, and the error names the missing
// path.
TEST(Startup, MissingDefaultPhotoStopsStartUp) {
    ServerSetup setup;
    setup.default_photo = false;
    VisitorServer server(setup);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.process().running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(server.process().running());
    EXPECT_NE(server.process().err().find("www/images/default_photo.png"), std::string::npos);
    EXPECT_EQ(server.process().err().find("Server started"), std::string::npos);
}

TEST(Startup, ServesHttpsAndSurvivesBadHandshakes) {
    ServerSetup setup;
    setup.config = ServerSetup::default_config();
    // "on" is one more accepted true spelling, alongside the "true" and "yes" forms used
    // elsewhere.
    setup.config.replace(setup.config.find("Https = false"), 13, "Https = on");
    setup.www_files = {{"index.html", "secure home"}};
    setup.self_signed = true;
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    // A plain-HTTP client on the TLS port is dropped without an answer.
    EXPECT_EQ(raw_request(server.port(), "GET / HTTP/1.0\r\n\r\n", 5s).status, 0);
    const TestReply reply = https_request(server.port(), "GET", "/");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "secure home");
    // Over TLS too, a body without an operation gets the same 400 JSON error.
    const TestReply api = https_request(server.port(), "POST", "/api", R"({"token": "x"})");
    EXPECT_EQ(api.status, 400);
    EXPECT_EQ(api.body, R"({"errorMessage": "BadRequest: Missing operation parameter.", "errorCode": 400})");
}

TEST(Startup, SecretsNeverReachTheDebugLog) {
    ServerSetup setup;
    setup.config = ServerSetup::default_config();
    setup.config.replace(setup.config.find("Debug = false"), 13, "Debug = true");
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready());
    // The password is a top-level member here and the token is nested below; neither may appear in
    // the debug log.
    api_post(server.port(), boost::json::parse(R"({"operation": "getToken", "username": "u", "password": "pw-9f8e7d"})"));
    api_post(server.port(), boost::json::parse(R"({"operation": "x", "nested": {"token": "tk-1a2b3c"}})"));
    // Waits for the first body to be logged, then a little longer for the second.
    ASSERT_TRUE(server.process().wait_for("Request Body: ", 5s));
    std::this_thread::sleep_for(200ms);
    const std::string err = server.process().err();
    EXPECT_EQ(err.find("pw-9f8e7d"), std::string::npos);
    EXPECT_EQ(err.find("tk-1a2b3c"), std::string::npos);
}

TEST(Startup, RevisionComesFromTheWorkingDirectoryAndBuildIniIsWrittenThere) {
    // A working directory that is a git repository with one commit.
    TempDir work("krl-work");
    // The identity is passed with -c so the commit needs no git configuration; --allow-empty
    // permits a commit with no files.
    const std::string git = "cd '" + work.path() + "' && git init -q && git -c user.name=t -c user.email=t@example.com "
                            "commit -q --allow-empty -m init && git rev-parse --short HEAD > rev.txt";
    ASSERT_EQ(std::system(git.c_str()), 0);
    std::string rev = read_file(work.file("rev.txt"));
    // Strips the newline that git writes after the short hash.
    rev.erase(rev.find_last_not_of("\n") + 1);
    work.write("www/index.html", "served from the working directory");

    ServerSetup setup;
    setup.cwd = work.path();
    VisitorServer server(setup);
    // A stale build.ini in the server's own directory must not be the source of the revision.
    server.dir().write("build.ini", "[Build]\ngit_hash = stale\n");
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    EXPECT_NE(server.process().out().find("Version 1.0 Rev." + rev), std::string::npos);
    // The file is rewritten in the working directory with the current hash, followed by a blank
    // line.
    EXPECT_EQ(read_file(work.file("build.ini")), "[Build]\ngit_hash = " + rev + "\n\n");
    EXPECT_EQ(http_get(server.port(), "/").body, "served from the working directory");
}

// GIT_CEILING_DIRECTORIES stops git from searching the parent directories, so no repository is
// found even if the temporary directory lies inside one.
TEST(Startup, WithoutARepositoryTheRevisionIsZeros) {
    TempDir work("krl-work");
    work.write("build.ini", "[Build]\ngit_hash = kept\n");
    ServerSetup setup;
    setup.cwd = work.path();
    setup.env = {"GIT_CEILING_DIRECTORIES=" + work.path()};
    VisitorServer server(setup);
    ASSERT_TRUE(server.wait_ready()) << server.process().err();
    EXPECT_NE(server.process().out().find("Version 1.0 Rev.00000000"), std::string::npos);
    // Without a revision, an existing build.ini is left unchanged.
    EXPECT_EQ(read_file(work.file("build.ini")), "[Build]\ngit_hash = kept\n");
}
