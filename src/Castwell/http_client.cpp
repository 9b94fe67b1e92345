#include "Castwell/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

#include "errors/errors.hpp"
#include "core/app_context.hpp"
#include "core/ini_config.hpp"
#include "utils/curl_handles.hpp"
#include "utils/json_text.hpp"

namespace krl {
namespace {

using SteadyClock = std::chrono::steady_clock;

using EasyHandle = CurlEasy;
using MultiHandle = CurlMulti;
using ShareHandle = CurlShare;
using HeaderList = CurlList;

// Keeps the easy handle attached to the multi handle for one transfer; it
// must be detached before either handle is cleaned up.
class MultiAttachment {
public:
    MultiAttachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
            throw HttpClientError("Cannot start the HTTP transfer");
    }
    ~MultiAttachment() { curl_multi_remove_handle(multi_, easy_); }
    MultiAttachment(const MultiAttachment&) = delete;
    MultiAttachment& operator=(const MultiAttachment&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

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
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer.last_activity = SteadyClock::now();
    if (transfer.body.size() + bytes > kMaxResponseBody) {
        transfer.too_large = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, bytes);
    return bytes;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->last_activity = SteadyClock::now();
    return size * count;
}

// The per-wait read time-out. Before the connection (TLS included) is up, the
// connect time-out is in charge; afterwards every byte sent or received
// restarts the timer. LOW_SPEED_* cannot do this: it does not fire while a
// request body is still being sent.
int on_progress(void* user, curl_off_t, curl_off_t down_now, curl_off_t, curl_off_t up_now) {
    auto& transfer = *static_cast<Transfer*>(user);
    const auto now = SteadyClock::now();
    if (!transfer.connected) {
        curl_off_t pretransfer_us = 0;
        if (curl_easy_getinfo(transfer.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) == CURLE_OK &&
            pretransfer_us > 0) {
            transfer.connected = true;
            transfer.last_activity = now;
            transfer.last_up = up_now;
            transfer.last_down = down_now;
        }
        return 0;
    }
    if (up_now != transfer.last_up || down_now != transfer.last_down) {
        transfer.last_up = up_now;
        transfer.last_down = down_now;
        transfer.last_activity = now;
        return 0;
    }
    if (now - transfer.last_activity >= transfer.idle_limit) {
        transfer.idle_abort = true;
        return 1;
    }
    return 0;
}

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

std::optional<std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

bool is_https(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    return std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The system's roots followed by the extra CA: CURLOPT_CAINFO alone would
// replace the system bundle instead of adding to it.
std::string read_trusted_roots(const std::string& ca_file) {
    auto extra = read_whole_file(ca_file);
    if (!extra) throw HttpClientError("Cannot read the CA file " + ca_file);
    std::string bundle = read_whole_file(kSystemCaBundle).value_or("");
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    return bundle + *extra;
}

void set_option_checked(CURLcode code, const char* what) {
    if (code != CURLE_OK)
        throw HttpClientError(std::string("Cannot set up the HTTP request (") + what + "): " +
                              curl_easy_strerror(code));
}

}  // namespace

// DNS answers and TLS sessions are shared by all pooled handles. Connections
// are not: libcurl does not support one connection cache used by several
// threads at once (CURL_LOCK_DATA_CONNECT), so each pair keeps its own
// connections in its multi handle and only one thread uses a pair at a time.
struct HttpConnectionPool::Share {
    ShareHandle handle;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

// The multi handle of a pair holds its open connections, and lets the idle
// timer wake often (see request()); keeping it also saves its wake-up socket
// pair per call.
struct HttpConnectionPool::Handles {
    EasyHandle easy;
    MultiHandle multi;
};

void HttpConnectionPool::HandlesDeleter::operator()(Handles* handles) const noexcept { delete handles; }

HttpConnectionPool::HttpConnectionPool() : share_(std::make_unique<Share>()) {
    share_->handle.reset(curl_share_init());
    if (!share_->handle) throw HttpClientError("Cannot create the HTTP connection pool");
    CURLSH* sh = share_->handle.get();
    auto check = [](CURLSHcode code) {
        if (code != CURLSHE_OK)
            throw HttpClientError(std::string("Cannot set up the HTTP connection pool: ") + curl_share_strerror(code));
    };
    check(curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock));
    check(curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock));
    check(curl_share_setopt(sh, CURLSHOPT_USERDATA, share_.get()));
    check(curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    check(curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
}

// Idle pairs go first (member order): the share cannot be cleaned up while
// easy handles are attached to it.
HttpConnectionPool::~HttpConnectionPool() = default;

HttpConnectionPool::HandlesPtr HttpConnectionPool::acquire() {
    {
        std::lock_guard lock(idle_mutex_);
        if (!idle_.empty()) {
            HandlesPtr handles = std::move(idle_.back());
            idle_.pop_back();
            return handles;
        }
    }
    HandlesPtr handles(new Handles{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init())});
    if (!handles->easy || !handles->multi) throw HttpClientError("Cannot create an HTTP client handle");
    if (curl_easy_setopt(handles->easy.get(), CURLOPT_SHARE, share_->handle.get()) != CURLE_OK)
        throw HttpClientError("Cannot attach an HTTP client handle to the connection pool");
    return handles;
}

void HttpConnectionPool::release(HandlesPtr handles) noexcept {
    // Drops the options of the call, which point at its buffers; keeps the share.
    curl_easy_reset(handles->easy.get());
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handles));
}

std::shared_ptr<const std::string> HttpConnectionPool::trusted_roots(const std::string& ca_file) {
    std::lock_guard lock(roots_mutex_);
    for (const auto& [path, bundle] : roots_)
        if (path == ca_file) return bundle;
    auto bundle = std::make_shared<const std::string>(read_trusted_roots(ca_file));
    roots_.emplace_back(ca_file, bundle);
    return bundle;
}

const boost::json::value& reply_member(const boost::json::value& reply, std::string_view key,
                                       std::string_view call) {
    const auto* object = reply.if_object();
    if (!object) throw CastwellReplyError(std::string(call) + ": the Castwell answer is not a JSON object");
    const auto* member = object->if_contains(key);
    if (!member)
        throw CastwellReplyError(std::string(call) + ": the Castwell answer has no member '" +
                                 std::string(key) + "'");
    return *member;
}

boost::json::value HttpResponse::json() const { return parse_json(body); }

HttpClientOptions HttpClientOptions::from_config(const IniConfig& config) {
    HttpClientOptions options;
    if (config.has_option("CW10", "ca_file")) {
        std::string path = config.get("CW10", "ca_file");
        if (!path.empty() && path.front() != '/') path = config.get(IniConfig::kDefaultSection, "path") + path;
        options.ca_file = std::move(path);
    }
    if (config.has_option("CW10", "max_exchange_seconds")) {
        const long long seconds = config.get_int("CW10", "max_exchange_seconds");
        if (seconds < 1 || seconds > kMaxExchangeLimit.count())
            throw ConfigError("CW10 max_exchange_seconds must be from 1 to " +
                              std::to_string(kMaxExchangeLimit.count()) + " seconds, not " + std::to_string(seconds));
        options.exchange_limit = std::chrono::seconds(seconds);
    }
    return options;
}

HttpClientOptions HttpClientOptions::from_config(const AppContext& app) {
    HttpClientOptions options = from_config(app.config);
    options.pool = app.http_pool;
    return options;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpResponse HttpClient::request(std::string_view method, const std::string& url,
                                 const std::optional<std::string>& json_body, const BearerAuth* auth) const {
    const bool has_body_method = method == "POST" || method == "PATCH";
    if (method != "GET" && method != "DELETE" && !has_body_method)
        throw HttpClientError("Unsupported HTTP method " + std::string(method));
    if (auth && auth->token().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        throw HttpClientError("The bearer token holds a line break or NUL and cannot be sent");

    // Declared before everything the handles point at, so that on a failure
    // they are cleaned up last; only a complete transfer returns them.
    HttpConnectionPool::HandlesPtr pooled;
    EasyHandle own_easy;
    MultiHandle own_multi;
    if (options_.pool) {
        pooled = options_.pool->acquire();
    } else {
        own_easy.reset(curl_easy_init());
        own_multi.reset(curl_multi_init());
        if (!own_easy || !own_multi) throw HttpClientError("Cannot create an HTTP client handle");
    }
    CURL* h = pooled ? pooled->easy.get() : own_easy.get();
    CURLM* multi = pooled ? pooled->multi.get() : own_multi.get();

    Transfer transfer;
    transfer.handle = h;
    transfer.idle_limit = options_.timeout;
    char error_text[CURL_ERROR_SIZE] = {};

    HeaderList headers;
    auto add_header = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw HttpClientError("Cannot build the request headers");
        (void)headers.release();
        headers.reset(grown);
    };
    add_header("Accept: application/json");
    add_header("Expect:");  // no 100-continue round trip before large bodies
    if (json_body)
        add_header("Content-Type: application/json");
    else
        add_header("Content-Type:");  // no form content type on an empty POST
    if (auth) add_header(auth->header_line());

    const long timeout_ms = static_cast<long>(options_.timeout.count());
    // Each wait is bounded by the idle timer; this caps the whole exchange.
    const long exchange_ms = static_cast<long>(options_.exchange_limit.count());
    std::shared_ptr<const std::string> ca_bundle;
    if (!options_.ca_file.empty() && is_https(url))
        ca_bundle = options_.pool ? options_.pool->trusted_roots(options_.ca_file)
                                  : std::make_shared<const std::string>(read_trusted_roots(options_.ca_file));

    set_option_checked(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text), "error buffer");
    set_option_checked(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "URL");
    set_option_checked(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L), "path as is");
    set_option_checked(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
    set_option_checked(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "no signals");
    set_option_checked(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms), "connect time-out");
    set_option_checked(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, exchange_ms), "time-out");
    // A change must reach the server at most once. On a kept connection that
    // the server closed without answering, libcurl sends the request again by
    // itself; on a connection made for this call it never does. So only reads
    // reuse kept connections (a read sent twice changes nothing).
    if (method != "GET") set_option_checked(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L), "fresh connection");
    set_option_checked(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer");
    set_option_checked(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "verify host");
    set_option_checked(curl_easy_setopt(h, CURLOPT_USERAGENT, "visitor-server"), "user agent");
    set_option_checked(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()), "headers");
    set_option_checked(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body), "body callback");
    set_option_checked(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer), "body data");
    set_option_checked(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header), "header callback");
    set_option_checked(curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer), "header data");
    set_option_checked(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress), "progress callback");
    set_option_checked(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer), "progress data");
    set_option_checked(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L), "progress");
    if (ca_bundle && !ca_bundle->empty()) {
        curl_blob blob{const_cast<char*>(ca_bundle->data()), ca_bundle->size(), CURL_BLOB_COPY};
        set_option_checked(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob), "CA bundle");
    }

    const std::string method_text(method);
    const std::string body = json_body.value_or("");
    if (method == "GET") {
        set_option_checked(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L), "GET");
    } else {
        if (method != "POST") set_option_checked(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str()), "method");
        if (has_body_method || json_body) {
            set_option_checked(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
                               "body size");
            set_option_checked(curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str()), "body");
        }
    }

    // The multi interface lets this loop wake often enough for the idle timer
    // to be exact; the easy interface only calls back about once a second.
    const int poll_ms = static_cast<int>(std::clamp(timeout_ms / 10, 10L, 100L));
    {
        MultiAttachment attachment(multi, h);
        int running = 1;
        while (running) {
            CURLMcode status = curl_multi_perform(multi, &running);
            if (status == CURLM_OK && running) status = curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
            if (status != CURLM_OK) throw HttpClientError(curl_multi_strerror(status));
        }
        CURLcode code = CURLE_OK;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) code = message->data.result;

        if (code != CURLE_OK) {
            const std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
            if (transfer.idle_abort)
                throw HttpResponseTimeoutError("No data from the server for " + std::to_string(timeout_ms) +
                                               " ms after connecting");
            if (transfer.too_large)
                throw HttpClientError("The answer is larger than " + std::to_string(kMaxResponseBody) + " bytes");
            if (code == CURLE_OPERATION_TIMEDOUT) {
                // Connected means the TCP connection and any TLS handshake are done.
                curl_off_t pretransfer_us = 0;
                curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
                if (pretransfer_us == 0) throw HttpConnectionError(text);
                // Once connected, only the cap on the whole exchange times out here.
                throw HttpResponseTimeoutError("The answer was not complete within " + std::to_string(exchange_ms) +
                                               " ms, the limit of one exchange (CW10 max_exchange_seconds)");
            }
            if (is_connection_failure(code)) throw HttpConnectionError(text);
            throw HttpClientError(text);
        }
    }

    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    if (pooled) options_.pool->release(std::move(pooled));
    return response;
}

}  // namespace krl
