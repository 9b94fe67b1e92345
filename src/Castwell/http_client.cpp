#include "Castwell/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "errors/errors.hpp"
#include "Castwell/curl_transfer.hpp"
#include "core/app_context.hpp"
#include "core/ini_config.hpp"
#include "utils/curl_handles.hpp"
#include "utils/json_text.hpp"

namespace krl {
namespace {

using EasyHandle = CurlEasy;
using MultiHandle = CurlMulti;
using ShareHandle = CurlShare;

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

using curl_transfer::set_option_checked;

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
    share_with(handles->easy.get());
    return handles;
}

void HttpConnectionPool::share_with(CURL* easy) {
    if (curl_easy_setopt(easy, CURLOPT_SHARE, share_->handle.get()) != CURLE_OK)
        throw HttpClientError("Cannot attach an HTTP client handle to the connection pool");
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
    auto bundle = std::make_shared<const std::string>(curl_transfer::read_trusted_roots(ca_file));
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
    curl_transfer::check_auth(auth);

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

    curl_transfer::Transfer transfer;
    transfer.restart(h, options_.timeout);
    const CurlList headers = curl_transfer::request_headers(json_body.has_value(), auth);
    curl_transfer::set_fixed_options(h, transfer, options_, curl_transfer::trusted_roots_for(options_, url));
    set_option_checked(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "URL");
    set_option_checked(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()), "headers");
    // A change must reach the server at most once. On a kept connection that
    // the server closed without answering, libcurl sends the request again by
    // itself; on a connection made for this call it never does. So only reads
    // reuse kept connections (a read sent twice changes nothing).
    if (method != "GET") set_option_checked(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L), "fresh connection");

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
    const int poll_ms = static_cast<int>(curl_transfer::idle_check_interval(options_).count());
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

        if (code != CURLE_OK) std::rethrow_exception(curl_transfer::failure_of(code, transfer, options_));
    }

    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    if (pooled) options_.pool->release(std::move(pooled));
    return response;
}

}  // namespace krl
