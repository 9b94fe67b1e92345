#pragma once
// The HTTP(S) client for calls on the Castwell server, built on libcurl.
// One call per request() with its own handle; nothing is kept between calls.
// Failures are raised as the client's kinds (api/errors.hpp):
//   HttpConnectionError       refused, host not found, TLS or certificate failure,
//                             time-out while connecting
//   HttpResponseTimeoutError  connected, but no data within the time-out
//   HttpClientError           any other failure
// Any status is returned to the caller; statuses are judged by the clients.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <stdexcept>

#include <boost/json/value.hpp>

#include "Castwell/bearer_auth.hpp"

namespace krl {

class IniConfig;

// 3 seconds to connect, and 3 seconds for each wait for data of the answer.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{3000};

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

    // Reads the optional CW10 ca_file setting (a path relative to the program
    // directory unless absolute).
    static HttpClientOptions from_config(const IniConfig& config);
};

// Where Debian keeps the system's trusted roots (one PEM bundle).
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// Largest answer body accepted (cardholder photos are the big ones).
inline constexpr std::size_t kMaxResponseBody = 64u * 1024u * 1024u;

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});

    // Sends one request. `url` goes out exactly as written (no re-encoding).
    // A body is sent as application/json. `auth` adds the bearer header.
    HttpResponse request(std::string_view method, const std::string& url,
                         const std::optional<std::string>& json_body = std::nullopt,
                         const BearerAuth* auth = nullptr) const;

private:
    HttpClientOptions options_;
};

}  // namespace krl
