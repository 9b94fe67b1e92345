#pragma once
// The HTTP(S) client for calls on the Castwell server, built on libcurl.
// Without a connection pool every request() uses handles of its own and a new
// connection; with one (HttpConnectionPool, made at start-up) handles and open
// connections are reused across calls and threads, by reads only: every call
// that changes something (POST, PATCH, DELETE; the token calls are POSTs) goes
// out on a fresh connection, so it is never sent twice (see request()).
// Failures are raised as the client's kinds (errors/errors.hpp):
//   HttpConnectionError       refused, host not found, TLS or certificate failure,
//                             time-out while connecting
//   HttpResponseTimeoutError  connected, but no data within the time-out
//   HttpClientError           any other failure
// Any status is returned to the caller; statuses are judged by the clients.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stdexcept>

#include <boost/json/value.hpp>

#include <curl/curl.h>

#include "Castwell/bearer_auth.hpp"

namespace krl {

class IniConfig;
struct AppContext;
class HttpConnectionPool;

// 3 seconds to connect, and 3 seconds for each wait for data of the answer.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{3000};
// The whole exchange (connect, send, the complete answer) is capped too, so a
// server that trickles its answer cannot hold a handler thread for ever.
// Configurable as CW10 max_exchange_seconds, from 1 to kMaxExchangeLimit.
inline constexpr std::chrono::seconds kDefaultExchangeLimit{60};
inline constexpr std::chrono::seconds kMaxExchangeLimit{3600};

// A Castwell answer of the expected status that lacks a member the client
// needs, or holds it with the wrong type (an internal error).
class CastwellReplyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The member `key` of a Castwell answer; CastwellReplyError when the answer
// is not an object or has no such member. `call` names the call in the text.
const boost::json::value& reply_member(const boost::json::value& reply, std::string_view key,
                                       std::string_view call);

struct HttpResponse {
    long status = 0;
    std::string body;
    // The body read as JSON; InvalidInputError when it is not JSON.
    boost::json::value json() const;
};

struct HttpClientOptions {
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
    // Extra trusted CA (PEM file) besides the system's roots; empty for none.
    std::string ca_file;
    // Where handles and open connections are reused; null for a fresh
    // connection per call. Not owned; must outlive the client.
    HttpConnectionPool* pool = nullptr;
    // Cap on one whole exchange; reaching it is a response time-out.
    std::chrono::milliseconds exchange_limit = kDefaultExchangeLimit;

    // Reads the optional CW10 settings ca_file (a path relative to the program
    // directory unless absolute) and max_exchange_seconds (a whole number of
    // seconds; ConfigError when it is not one or out of range).
    static HttpClientOptions from_config(const IniConfig& config);
    // The same, plus the application's connection pool when it has one.
    static HttpClientOptions from_config(const AppContext& app);
};

// Where Debian keeps the system's trusted roots (one PEM bundle).
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// Largest answer body accepted (cardholder photos are the big ones).
inline constexpr std::size_t kMaxResponseBody = 64u * 1024u * 1024u;

// Reuse of libcurl handles and connections for every HttpClient that is given
// this pool. Start-up makes one and hands it out through AppContext; it must
// outlive every request. Thread-safe: a call takes an idle handle pair (with
// the connections it keeps open) from a free list, or a new one, and gives it
// back when done; DNS answers and TLS sessions are shared between pairs under
// mutexes. Only reads (GET) reuse a kept connection. When the server has closed
// it meanwhile, libcurl sends the read again on a new one, which changes
// nothing; a change always starts on a fresh connection, where libcurl never
// sends anything twice.
class HttpConnectionPool {
public:
    // Handle pairs kept idle at most; more concurrent calls get fresh pairs.
    static constexpr std::size_t kMaxIdleHandles = 64;

    HttpConnectionPool();
    ~HttpConnectionPool();
    HttpConnectionPool(const HttpConnectionPool&) = delete;
    HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

    // One easy handle attached to its own multi handle (see request()).
    struct Handles;
    struct HandlesDeleter {
        void operator()(Handles* handles) const noexcept;
    };
    using HandlesPtr = std::unique_ptr<Handles, HandlesDeleter>;

    // An idle pair (options reset, share attached) or a new one.
    HandlesPtr acquire();
    // Gives a pair back after a complete transfer.
    void release(HandlesPtr handles) noexcept;

    // Lets another client's handle use the pooled DNS answers and TLS sessions.
    void share_with(CURL* easy);

    // The system roots plus the extra CA file, read once per path.
    std::shared_ptr<const std::string> trusted_roots(const std::string& ca_file);

private:
    struct Share;
    std::unique_ptr<Share> share_;
    std::mutex idle_mutex_;
    std::vector<HandlesPtr> idle_;
    std::mutex roots_mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> roots_;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    // Sends one request. `url` goes out exactly as written (no re-encoding).
    // A body is sent as application/json. `auth` adds the bearer header.
    // Any method but GET goes out once, on a new connection: a connection
    // closed before an answer is a failure (HttpClientError), never a resend.
    HttpResponse request(std::string_view method, const std::string& url,
                         const std::optional<std::string>& json_body = std::nullopt,
                         const BearerAuth* auth = nullptr) const;

private:
    HttpClientOptions options_;
};

}  // namespace krl
