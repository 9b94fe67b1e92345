// The Castwell HTTP client against real loopback sockets: failure kinds,
// the idle read time-out, and the request exactly as it reaches the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "Castwell/http_client.hpp"
#include "errors/errors.hpp"
#include "core/ini_config.hpp"
#include "support/local_http_peer.hpp"
#include "unit/castwell/read_paths.hpp"

namespace krl {
namespace {

using namespace std::chrono_literals;
using test::LocalHttpPeer;
using test::PeerConnection;

// The idle limit used by most tests, kept short so that the time-out cases finish quickly. Waits
// are checked against it with a 20 ms allowance.
constexpr std::chrono::milliseconds kShort{300};

// Each call builds its own client with no CA file and no pool, so every request opens a fresh
// connection.
HttpClient short_client() { return HttpClient(HttpClientOptions{kShort, ""}); }
using test::kReadPaths;
// Handed to the read paths, which build their own client from these options.
const HttpClientOptions kShortOptions{kShort, ""};
// Tests that check the sent header expect this token to appear as "Bearer tok-1".
const BearerAuth kAuth("tok-1");

// A refused port and a name that cannot resolve must both surface as HttpConnectionError. The
// error text must not be empty and must never contain the bearer token.
TEST(HttpClient, UnreachableServerIsAConnectionFailure) {
    const BearerAuth auth("secret-bearer-42");
    // The reserved .invalid domain never resolves, so name lookup fails before any connect is
    // attempted.
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/Token",
                                  std::string("http://host-that-does-not-exist.invalid/api/Token")}) {
        SCOPED_TRACE(url);
        try {
            short_client().request("POST", url, R"({"a": 1})", &auth);
            FAIL() << "no failure";
        } catch (const HttpConnectionError& e) {
            EXPECT_STRNE(e.what(), "");
            // The token given to the request must not leak into the error text.
            EXPECT_EQ(std::string(e.what()).find("secret-bearer-42"), std::string::npos);
        }
    }
}

// A listener whose accept queue is full and never drained: the kernel drops
// further connection attempts, so connecting hangs until the client gives up.
class FullBacklogListener {
public:
    // The zeroed address has port 0, so bind picks a free loopback port, which getsockname then
    // reads back. Listening with a backlog of 0 keeps the accept queue as small as the kernel
    // allows.
    FullBacklogListener() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        ::listen(listen_fd_, 0);
        // sin_port is in network byte order and is converted for use in the URL.
        port_ = ntohs(addr.sin_port);
        // These nonblocking connects are never accepted, so they fill the tiny queue. Later
        // connection attempts then stay unanswered instead of being refused.
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(fd);
        }
        // Gives the kernel time to settle the filler handshakes before a test tries to connect.
        std::this_thread::sleep_for(50ms);
    }
    // Closing the fillers would free room in the queue, so they live exactly as long as the
    // listener.
    ~FullBacklogListener() {
        for (const int fd : fillers_) ::close(fd);
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/Token"; }

private:
    // Stays -1 only if the socket could not be created.
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

// Each read path must give up on a connect that never completes with HttpConnectionError, well
// inside 5 s.
TEST(HttpClient, ConnectTimeoutIsAConnectionFailure) {
    FullBacklogListener listener;
    for (const auto& path : kReadPaths) {
        SCOPED_TRACE(path.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(path.get(kShortOptions, listener.url(), kAuth), HttpConnectionError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

// For each read path there are three kinds of failure. A refused port is a connection error. A
// token containing CR LF is a client error raised before connecting. A body cut short is a client
// error.
TEST(HttpClient, ReadsFailInTheirKinds) {
    for (const auto& path : kReadPaths) {
        SCOPED_TRACE(path.name);
        const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/odata/x";
        EXPECT_THROW(path.get(kShortOptions, refused, BearerAuth("secret-bearer-42")), HttpConnectionError);
        {
            // The peer exists only so that connections() can prove nothing was opened.
            LocalHttpPeer peer(LocalHttpPeer::answer(200, "{}"));
            EXPECT_THROW(path.get(kShortOptions, peer.url() + "/x", BearerAuth("abc\r\nX-Evil: 1")), HttpClientError);
            EXPECT_EQ(peer.connections(), 0u);
        }
        // The script promises 50 body bytes, sends 5, then returns and closes the connection, so
        // the body ends early rather than stalling.
        LocalHttpPeer cut([](PeerConnection& c, LocalHttpPeer&) {
            if (c.read_request()) c.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"val");
        });
        EXPECT_THROW(path.get(kShortOptions, cut.url() + "/x", kAuth), HttpClientError);
    }
}

// The silent peer takes the request but never answers, so the idle limit must fire.
TEST(HttpClient, SilentServerIsAResponseTimeoutAfterTheIdleLimit) {
    for (const auto& path : kReadPaths) {
        SCOPED_TRACE(path.name);
        LocalHttpPeer peer(LocalHttpPeer::silent());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(path.get(kShortOptions, peer.url() + "/odata/x", kAuth), HttpResponseTimeoutError);
        const auto waited = std::chrono::steady_clock::now() - start;
        // Not before the limit, and well before the whole-exchange backstop.
        EXPECT_GE(waited, kShort - 20ms);
        EXPECT_LT(waited, 5s);
        // One request seen: the path does not resend after a time-out.
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

// Headers and part of the body arrive, then hold() keeps the socket open without sending more. The
// time-out must fire in the middle of the body, not as a cut.
TEST(HttpClient, AnswerThatStallsMidwayIsAResponseTimeout) {
    LocalHttpPeer peer([](PeerConnection& c, LocalHttpPeer&) {
        if (!c.read_request()) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"value\": [");
        c.hold();
    });
    for (const auto& path : kReadPaths) {
        SCOPED_TRACE(path.name);
        EXPECT_THROW(path.get(kShortOptions, peer.url() + "/odata/x", kAuth), HttpResponseTimeoutError);
    }
}

TEST(HttpClient, SlowButSteadyAnswerIsNotATimeout) {
    // Each wait is shorter than the limit, the whole answer takes several times longer.
    const std::string body = R"({"value": [1, 2, 3, 4, 5, 6, 7, 8]})";
    // The body is captured by value because the script runs after this scope's setup, on the
    // peer's side.
    LocalHttpPeer peer([body](PeerConnection& c, LocalHttpPeer&) {
        if (!c.read_request()) return;
        const std::string reply = LocalHttpPeer::reply_text(200, body);
        // reply.size() / 8 + 1 splits the reply into at most 8 pieces. A 100-byte reply gives
        // steps of 13, so 8 sends, each followed by 150 ms: about 1.2 s in total, with every gap
        // under the 300 ms limit.
        const std::size_t step = reply.size() / 8 + 1;
        // stopping() lets the peer end the loop early when it shuts down.
        for (std::size_t at = 0; at < reply.size() && !c.stopping(); at += step) {
            c.send(reply.substr(at, step));
            std::this_thread::sleep_for(kShort / 2);
        }
    });
    for (const auto& path : kReadPaths) {
        SCOPED_TRACE(path.name);
        const HttpResponse response = path.get(kShortOptions, peer.url() + "/odata/x", kAuth);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, body);
    }
}

// exchange_limit bounds the whole exchange, however short each gap is.
TEST(HttpClient, TheWholeExchangeIsCappedByItsLimit) {
    HttpClientOptions options{kShort, ""};
    options.exchange_limit = 1s;
    for (const auto& path : kReadPaths) {
        SCOPED_TRACE(path.name);
        // Every wait is short, but the answer trickles on past the exchange limit.
        LocalHttpPeer peer([](PeerConnection& c, LocalHttpPeer&) {
            if (!c.read_request()) return;
            // One space every 75 ms (kShort / 4) for 1000 bytes would take 75 s, so only the 1 s
            // exchange limit can end it.
            c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n");
            for (int i = 0; i < 1000 && !c.stopping(); ++i) {
                c.send(" ");
                std::this_thread::sleep_for(kShort / 4);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        try {
            path.get(options, peer.url() + "/odata/x", kAuth);
            ADD_FAILURE() << "no failure";
        } catch (const HttpResponseTimeoutError& e) {
            // The message must name the max_exchange_seconds setting.
            EXPECT_NE(std::string(e.what()).find("max_exchange_seconds"), std::string::npos) << e.what();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 1s - 20ms);
        EXPECT_LT(waited, 5s);
    }
}

// One request to send and the status to answer with. A nullopt body means no body and no
// content-type header.
struct SentCase {
    std::string method;
    std::string target;
    std::optional<std::string> body;
    bool with_auth;
    int status;
};

TEST(HttpClient, RequestGoesOutExactlyAsWritten) {
    const std::vector<SentCase> cases = {
        {"GET", "/odata/api_SecurityGroups?$select=uid,%20name&$filter=name%20ne%20'Anytime%20Anywhere'",
         std::nullopt, true, 200},
        {"POST", "/api/Token", R"({"username": "ann", "password": "p\u00e9"})", false, 401},
        {"POST", "//api/Token/RenewToken", R"({"oldToken": "t"})", true, 200},
        {"PATCH", "/odata/API_CardholderCustomizedFields(5)", R"({"x": true})", true, 204},
        {"DELETE", "/odata/a/../API_Cardholders(7)", std::nullopt, true, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        // 204 answers have no body, so the expected body is empty.
        const std::string answer = c.status == 204 ? "" : R"({"status": )" + std::to_string(c.status) + "}";
        LocalHttpPeer peer(LocalHttpPeer::answer(c.status, answer));
        const BearerAuth auth("tok-1");
        const HttpResponse response =
            short_client().request(c.method, peer.url() + c.target, c.body, c.with_auth ? &auth : nullptr);

        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, answer);
        const auto sent = peer.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].request_line, c.method + " " + c.target + " HTTP/1.1");
        EXPECT_EQ(sent[0].header("authorization"),
                  c.with_auth ? std::optional<std::string>("Bearer tok-1") : std::nullopt);
        EXPECT_EQ(sent[0].body, c.body.value_or(""));
        // A content type is expected only when a body is sent.
        if (c.body)
            EXPECT_EQ(sent[0].header("content-type"), "application/json");
        else
            EXPECT_EQ(sent[0].header("content-type"), std::nullopt);
    }
}

// Both refusals must happen before connecting. A token with CR LF would split a header line, and
// PUT is a method the client rejects. The error text must not echo the token.
TEST(HttpClient, RefusesBadRequestsBeforeSending) {
    LocalHttpPeer peer(LocalHttpPeer::answer(200, "{}"));
    const BearerAuth injected("abc\r\nX-Evil: 1");
    try {
        short_client().request("GET", peer.url() + "/x", std::nullopt, &injected);
        FAIL() << "no failure";
    } catch (const HttpClientError& e) {
        EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos);
    }
    EXPECT_THROW(short_client().request("PUT", peer.url() + "/x"), HttpClientError);
    EXPECT_EQ(peer.connections(), 0u);
}

// A 200 status does not make the body JSON: json() rejects HTML with InvalidInputError. A response
// built directly from a status and body parses normally.
TEST(HttpClient, AnswerThatIsNotJsonIsInvalidInput) {
    LocalHttpPeer peer(LocalHttpPeer::answer(200, "<html>oops</html>"));
    const HttpResponse response = short_client().request("GET", peer.url() + "/x");
    EXPECT_THROW(response.json(), InvalidInputError);
    const HttpResponse json_answer{200, R"({"value": []})"};
    EXPECT_TRUE(json_answer.json().at("value").as_array().empty());
}

// Many reads at once on one loop: each gets its own answer, the connections
// are kept for the reads that follow, and no more run at once than allowed.
TEST(AsyncHttpClient, ConcurrentReadsGetTheirOwnAnswersOnKeptConnections) {
    constexpr int kReads = 12;
    // Runs with the default cap and with 4. With 4, the 12 reads run in three waves of 4.
    for (const std::size_t most_running : {AsyncHttpClient::kMaxRunning, std::size_t{4}}) {
        SCOPED_TRACE(most_running);
        LocalHttpPeer peer(
            [](PeerConnection& c, LocalHttpPeer& p) {
                while (auto request = c.read_request()) {
                    const std::string target = request->target;
                    p.record(std::move(*request));
                    std::this_thread::sleep_for(20ms);
                    // The 2 added to the length is for the surrounding quotes.
                    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(target.size() + 2) + "\r\n\r\n\"" + target + "\"");
                }
            },
            LocalHttpPeer::Serving::concurrently);
        boost::asio::io_context ioc;
        // most_running limits how many reads are in flight at once.
        AsyncHttpClient client(ioc, kShortOptions, most_running);
        for (int round = 0; round < 2; ++round) {
            std::vector<std::optional<HttpResponse>> answers(kReads);
            int ended = 0;
            for (int i = 0; i < kReads; ++i)
                client.get(peer.url() + "/odata/" + std::to_string(i), kAuth,
                           [&, i](HttpResponse response, std::exception_ptr failure) {
                               ++ended;
                               if (!failure) answers[i] = std::move(response);
                           });
            const auto start = std::chrono::steady_clock::now();
            while (ended < kReads) ioc.run_one();
            // Twelve 20 ms answers in parallel (or in three waves), not one after another.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
            for (int i = 0; i < kReads; ++i) {
                ASSERT_TRUE(answers[i]) << i;
                EXPECT_EQ(answers[i]->body, "\"/odata/" + std::to_string(i) + "\"");
            }
        }
        // Two rounds of 12 reads each reach the server.
        EXPECT_EQ(peer.requests().size(), 2u * kReads);
        // The second round reuses kept connections, so the connection count never exceeds the cap.
        EXPECT_LE(peer.connections(), std::min<std::size_t>(kReads, most_running));
    }
}

// Reads still running when the client goes are dropped without a call back.
TEST(AsyncHttpClient, GoingAwayWithReadsRunningCallsNoOneBack) {
    // The silent peer keeps every read waiting, so only the client's destruction ends them.
    LocalHttpPeer peer(LocalHttpPeer::silent(), LocalHttpPeer::Serving::concurrently);
    boost::asio::io_context ioc;
    int called = 0;
    // Gone while its reads wait for answers, and gone before they even started
    // (their start is still queued on the loop).
    for (const auto first_run : {50ms, 0ms}) {
        {
            // The client is destroyed at the end of this block while its reads are pending.
            AsyncHttpClient client(ioc, kShortOptions);
            for (int i = 0; i < 4; ++i)
                client.get(peer.url() + "/x", kAuth, [&](HttpResponse, std::exception_ptr) { ++called; });
            // 50 ms lets the reads connect and send. With 0 ms the client goes before the loop has
            // run at all.
            if (first_run > 0ms) ioc.run_for(first_run);
        }
        // Resets the context after the earlier run, so the following run_for can process whatever
        // the destroyed client left queued.
        ioc.restart();
        // Any callback reached during this drain would raise called above 0.
        ioc.run_for(20ms);
    }
    EXPECT_EQ(called, 0);
}

TEST(HttpClientOptions, OptionalCaFileAndExchangeLimit) {
    struct Case {
        std::string cw10;
        std::string ca_file;
        std::chrono::milliseconds exchange_limit;
    };
    // A relative ca_file is joined to the DEFAULT path (/opt/visitor/ + certs/ca.pem). Without
    // max_exchange_seconds the limit is 60 s. The key matches in any letter case, and 3600 is
    // accepted.
    const std::vector<Case> cases = {
        {"", "", 60s},
        {"ca_file = certs/ca.pem\n", "/opt/visitor/certs/ca.pem", 60s},
        {"ca_file = /etc/site/ca.pem\nmax_exchange_seconds = 5\n", "/etc/site/ca.pem", 5s},
        {"MAX_EXCHANGE_SECONDS = 3600\n", "", 3600s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cw10);
        const auto config = IniConfig::parse("[DEFAULT]\npath = /opt/visitor/\n[CW10]\nbase_url = http://h\n" + c.cw10);
        const auto options = HttpClientOptions::from_config(config);
        EXPECT_EQ(options.ca_file, c.ca_file);
        // The idle timeout is always REQUEST_TIMEOUT, whichever of these keys are set.
        EXPECT_EQ(options.timeout, REQUEST_TIMEOUT);
        EXPECT_EQ(options.exchange_limit, c.exchange_limit);
    }
    // Zero, negative, above 3600, non-numeric, fractional and empty values all raise ConfigError.
    for (const char* bad : {"0", "-5", "3601", "soon", "1.5", ""}) {
        const auto config = IniConfig::parse(std::string("[CW10]\nmax_exchange_seconds = ") + bad + "\n");
        EXPECT_THROW(HttpClientOptions::from_config(config), ConfigError) << bad;
    }
}

}  // namespace
}  // namespace krl
