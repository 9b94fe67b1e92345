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
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "Castwell/bearer_auth.hpp"

namespace krl {

class IniConfig;

// 3 seconds to connect, and 3 seconds for each wait for data of the answer.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{3000};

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
