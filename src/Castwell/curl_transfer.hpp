#pragma once
// What the blocking and the event-loop Castwell clients share about one
// libcurl transfer: its options, its callbacks and idle timer, and how its
// outcome becomes an answer or one of the client's failures.
#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "Castwell/http_client.hpp"
#include "utils/curl_handles.hpp"

namespace krl::curl_transfer {

using SteadyClock = std::chrono::steady_clock;

// What the callbacks of one transfer share: the answer body and the idle timer.
struct Transfer {
    CURL* handle = nullptr;
    SteadyClock::duration idle_limit{};
    SteadyClock::time_point last_activity{};
    bool connected = false;
    curl_off_t last_up = 0;
    curl_off_t last_down = 0;
    bool idle_abort = false;
    bool too_large = false;
    std::string body;
    char error_text[CURL_ERROR_SIZE] = {};

    // Ready for the next call on the same handle.
    void restart(CURL* easy, SteadyClock::duration idle);
    // True (and idle_abort set) once the connected transfer has had no data
    // either way for the idle limit. `up_now`/`down_now`: bytes moved so far.
    bool idle_expired(curl_off_t down_now, curl_off_t up_now);
};

// The system's roots followed by the extra CA file's (HttpClientError when
// the file cannot be read): CURLOPT_CAINFO alone would replace the system
// bundle instead of adding to it.
std::string read_trusted_roots(const std::string& ca_file);

// How often a waiting transfer checks its idle timer: a tenth of the wait
// limit, from 10 to 100 ms.
std::chrono::milliseconds idle_check_interval(const HttpClientOptions& options);

// The extra trusted roots for `url` under `options` (null when none apply).
std::shared_ptr<const std::string> trusted_roots_for(const HttpClientOptions& options, const std::string& url);

// Every option of a call that does not depend on its URL, method or
// headers: time limits, protocols, TLS checks, the callbacks on `transfer`.
// HttpClientError when libcurl refuses one.
void set_fixed_options(CURL* easy, Transfer& transfer, const HttpClientOptions& options,
                       const std::shared_ptr<const std::string>& ca_bundle);

// The request's header lines ("Accept", the content type, the bearer).
CurlList request_headers(bool has_body, const BearerAuth* auth);

// The failure a finished transfer ended in (HttpConnectionError,
// HttpResponseTimeoutError or HttpClientError), for a result other than CURLE_OK.
std::exception_ptr failure_of(CURLcode code, const Transfer& transfer, const HttpClientOptions& options);

// HttpClientError "Cannot set up the HTTP request (what): ..." unless CURLE_OK.
void set_option_checked(CURLcode code, const char* what);

// Throws when a bearer token cannot go into a header line.
void check_auth(const BearerAuth* auth);

}  // namespace krl::curl_transfer
