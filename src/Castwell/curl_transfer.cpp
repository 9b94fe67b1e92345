/*
 * Sets up libcurl easy handles for the Castwell clients and turns each finished transfer into an
 * answer body or an exception. One Transfer is handed to the body, header and progress callbacks
 * through their data options, so it must stay at one address while the handle uses it, and restart
 * must clear it before each reuse of the handle. The callbacks fill the body, note activity and
 * set idle_abort or too_large when they make libcurl stop; failure_of reads those flags before the
 * libcurl code to pick the exception.
 */
#include "Castwell/curl_transfer.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "errors/errors.hpp"

namespace krl::curl_transfer {
namespace {

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer.last_activity = SteadyClock::now();
    // The cap is checked before appending, so body never grows past kMaxResponseBody; too_large
    // lets failure_of report the size rather than a write error.
    if (transfer.body.size() + bytes > kMaxResponseBody) {
        transfer.too_large = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// Header bytes are not kept; returning the full count lets the transfer go on, while the arrival
// still restarts the idle timer.
size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_activity = SteadyClock::now();
    return size * count;
}

// The per-wait read time-out. Before the connection (TLS included) is up, the
// connect time-out is in charge; afterwards every byte sent or received
// restarts the timer. LOW_SPEED_* cannot do this: it does not fire while a
// request body is still being sent.
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
    // A non-zero return makes libcurl abort; idle_abort, set by idle_expired, is what tells this
    // abort apart afterwards.
    return static_cast<Transfer*>(user)->idle_expired(down_now, up_now) ? 1 : 0;
}

// Name resolution, TCP connect, and TLS setup or certificate failures; failure_of turns these into
// HttpConnectionError and every other code into HttpClientError.
bool is_connection_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

bool is_https(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    return std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

void set_option_checked(CURLcode code, const char* what) {
    if (code != CURLE_OK)
        throw HttpClientError(std::string("Cannot set up the HTTP request (") + what + "): " +
                              curl_easy_strerror(code));
}

void Transfer::restart(CURL* easy, SteadyClock::duration idle) {
    handle = easy;
    idle_limit = idle;
    // last_activity stays zero until idle_expired sees the connection up, so no idle time counts
    // before that.
    last_activity = {};
    connected = false;
    last_up = last_down = 0;
    idle_abort = too_large = false;
    body.clear();
    // Clearing the first byte makes failure_of fall back to curl_easy_strerror unless libcurl
    // writes a new message for this call.
    error_text[0] = '\0';
}

bool Transfer::idle_expired(curl_off_t down_now, curl_off_t up_now) {
    const auto now = SteadyClock::now();
    // A pre-transfer time above zero means the connection and any TLS handshake are done; the byte
    // counts at that moment become the baseline, so the idle timer starts from the connection, not
    // from the request.
    if (!connected) {
        curl_off_t pretransfer_us = 0;
        if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) == CURLE_OK &&
            pretransfer_us > 0) {
            connected = true;
            last_activity = now;
            last_up = up_now;
            last_down = down_now;
        }
        return false;
    }
    // Any change of either counter restarts the timer: with a 5 s limit and counters unchanged
    // from the 3 s mark, the first check at or after the 8 s mark aborts.
    if (up_now != last_up || down_now != last_down) {
        last_up = up_now;
        last_down = down_now;
        last_activity = now;
        return false;
    }
    if (now - last_activity >= idle_limit) {
        idle_abort = true;
        return true;
    }
    return false;
}

std::string read_trusted_roots(const std::string& ca_file) {
    auto extra = read_whole_file(ca_file);
    if (!extra) throw HttpClientError("Cannot read the CA file " + ca_file);
    // The extra file must be readable, but a missing system bundle only leaves the extra roots on
    // their own.
    std::string bundle = read_whole_file(kSystemCaBundle).value_or("");
    // The newline keeps the system bundle's last line and the extra file's first line from running
    // together.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    return bundle + *extra;
}

std::chrono::milliseconds idle_check_interval(const HttpClientOptions& options) {
    // A 300 ms wait limit gives a check every 30 ms; 5 s gives 500 ms, held to 100; 50 ms gives 5,
    // raised to 10.
    return std::clamp(options.timeout / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
}

std::shared_ptr<const std::string> trusted_roots_for(const HttpClientOptions& options, const std::string& url) {
    // Plain http and an empty ca_file get no extra roots. With a pool the bundle comes from its
    // shared cache; without one the files are read again on every call.
    if (options.ca_file.empty() || !is_https(url)) return nullptr;
    return options.pool ? options.pool->trusted_roots(options.ca_file)
                        : std::make_shared<const std::string>(read_trusted_roots(options.ca_file));
}

void set_fixed_options(CURL* h, Transfer& transfer, const HttpClientOptions& options,
                       const std::shared_ptr<const std::string>& ca_bundle) {
    const long timeout_ms = static_cast<long>(options.timeout.count());
    // Each wait is bounded by the idle timer; this caps the whole exchange.
    const long exchange_ms = static_cast<long>(options.exchange_limit.count());
    // libcurl writes failure messages into this buffer inside `transfer`, another reason the
    // Transfer must not move while the handle uses it.
    set_option_checked(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error_text), "error buffer");
    set_option_checked(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L), "path as is");
    set_option_checked(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
    set_option_checked(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "no signals");
    set_option_checked(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms), "connect time-out");
    set_option_checked(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, exchange_ms), "time-out");
    set_option_checked(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer");
    set_option_checked(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "verify host");
    set_option_checked(curl_easy_setopt(h, CURLOPT_USERAGENT, "visitor-server"), "user agent");
    set_option_checked(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "body callback");
    set_option_checked(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer), "body data");
    set_option_checked(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header), "header callback");
    set_option_checked(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer), "header data");
    set_option_checked(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress), "progress callback");
    set_option_checked(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer), "progress data");
    // The progress callback, and with it the idle timer, only runs when progress is switched on.
    set_option_checked(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L), "progress");
    if (ca_bundle && !ca_bundle->empty()) {
        // CURL_BLOB_COPY makes libcurl keep its own copy, so the bundle need not outlive this
        // call.
        curl_blob blob{const_cast<char*>(ca_bundle->data()), ca_bundle->size(), CURL_BLOB_COPY};
        set_option_checked(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob), "CA bundle");
    }
}

CurlList request_headers(bool has_body, const BearerAuth* auth) {
    CurlList headers;
    // curl_slist_append returns the list's head with the line appended, so the old pointer is
    // released rather than freed before `headers` adopts the result; on failure the old list is
    // unchanged and still owned by `headers`, so the throw frees it.
    auto add_header = [&headers](const char* line) {
        curl_slist* grown = curl_slist_append(headers.get(), line);
        if (!grown) throw HttpClientError("Cannot build the request headers");
        (void)headers.release();
        headers.reset(grown);
    };
    add_header("Accept: application/json");
    add_header("Expect:");  // no 100-continue round trip before large bodies
    // No form content type on an empty POST.
    add_header(has_body ? "Content-Type: application/json" : "Content-Type:");
    // curl_slist_append copies the line, so the temporary from header_line() may end with this
    // statement.
    if (auth) add_header(auth->header_line().c_str());
    return headers;
}

void check_auth(const BearerAuth* auth) {
    // The three-character view is needed to search for NUL, at which a plain string literal would
    // end.
    if (auth && auth->token().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw HttpClientError("The bearer token holds a line break or NUL and cannot be sent");
}

std::exception_ptr failure_of(CURLcode code, const Transfer& transfer, const HttpClientOptions& options) {
    const long timeout_ms = static_cast<long>(options.timeout.count());
    const long exchange_ms = static_cast<long>(options.exchange_limit.count());
    // The error buffer, when libcurl filled it, is more specific than curl_easy_strerror.
    const std::string text = transfer.error_text[0] ? transfer.error_text : curl_easy_strerror(code);
    // The flags come first: the aborts they mark end in generic codes, a callback abort or a write
    // error, that would otherwise become a plain HttpClientError.
    if (transfer.idle_abort)
        return std::make_exception_ptr(HttpResponseTimeoutError(
            "No data from the server for " + std::to_string(timeout_ms) + " ms after connecting"));
    if (transfer.too_large)
        return std::make_exception_ptr(
            HttpClientError("The answer is larger than " + std::to_string(kMaxResponseBody) + " bytes"));
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // Connected means the TCP connection and any TLS handshake are done.
        curl_off_t pretransfer_us = 0;
        // If the query fails, pretransfer_us stays 0 and the time-out counts as a connection
        // failure.
        curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        if (pretransfer_us == 0) return std::make_exception_ptr(HttpConnectionError(text));
        // Once connected, only the cap on the whole exchange times out here.
        return std::make_exception_ptr(HttpResponseTimeoutError(
            "The answer was not complete within " + std::to_string(exchange_ms) +
            " ms, the limit of one exchange (CW10 max_exchange_seconds)"));
    }
    if (is_connection_failure(code)) return std::make_exception_ptr(HttpConnectionError(text));
    return std::make_exception_ptr(HttpClientError(text));
}

}  // namespace krl::curl_transfer
