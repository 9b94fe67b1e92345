#include "Castwell/async_http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Castwell/curl_transfer.hpp"
#include "errors/errors.hpp"
#include "utils/curl_handles.hpp"

namespace krl {

namespace asio = boost::asio;
using curl_transfer::set_option_checked;
using curl_transfer::SteadyClock;
using curl_transfer::Transfer;

// libcurl's multi interface in its socket form: libcurl says which sockets
// to watch and when to wake it; the loop's reactor does the waiting. The
// sockets stay libcurl's: it opens them, and closes them through on_close(),
// which is where the loop stops watching them.
struct AsyncHttpClient::Impl {
    // One socket libcurl has asked to be watched.
    struct Watch {
        Watch(asio::io_context& ioc, curl_socket_t s) : descriptor(ioc, s), fd(s) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        int wanted = 0;          // CURL_POLL_IN / OUT / INOUT; 0 while unwatched
        bool reading = false;    // a wait for reading is pending
        bool writing = false;    // a wait for writing is pending
        unsigned generation = 0; // bumped when pending waits are abandoned
        bool closed = false;
        Transfer* transfer = nullptr;  // the read using the socket now
    };

    // One read: its handle, kept for later reads with its options set.
    struct Call {
        CurlEasy easy;
        Transfer transfer;
        CurlList headers;
        std::string bearer;  // the token in `headers`
        std::shared_ptr<const std::string> ca_bundle;  // what the options were set with
        bool configured = false;
        Done done;
    };

    Impl(asio::io_context& context, HttpClientOptions opts, std::size_t most_running)
        : ioc(context),
          options(std::move(opts)),
          timer(context),
          idle_sweep(context),
          max_running(std::max<std::size_t>(most_running, 1)) {
        multi.reset(curl_multi_init());
        if (!multi) throw HttpClientError("Cannot create an HTTP client handle");
        CURLM* m = multi.get();
        if (curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket) != CURLM_OK ||
            curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
            curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Impl::on_timer) != CURLM_OK ||
            curl_multi_setopt(m, CURLMOPT_TIMERDATA, this) != CURLM_OK ||
            // Connections kept for later reads, however few are running now
            // (by default libcurl keeps four per running transfer).
            curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(HttpConnectionPool::kMaxIdleHandles)) != CURLM_OK)
            throw HttpClientError("Cannot set up the HTTP client");
    }

    ~Impl() {
        // A handler already queued (its wait completed) finds this and returns.
        *alive = false;
        // Transfers first, then the multi handle, which closes the kept
        // connections through on_close() while the watches still exist.
        for (auto& call : active) curl_multi_remove_handle(multi.get(), call->easy.get());
        active.clear();
        idle.clear();
        multi.reset();
        timer.cancel();
        idle_sweep.cancel();
        for (auto& [fd, watch] : watches) {
            boost::system::error_code ignored;
            watch->descriptor.cancel(ignored);
            (void)watch->descriptor.release();  // libcurl's socket: not ours to close
        }
    }

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
        auto& self = *static_cast<Impl*>(user);
        auto it = self.watches.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != self.watches.end()) self.unwatch(*it->second);
            return 0;
        }
        std::shared_ptr<Watch> watch;
        if (it != self.watches.end()) {
            watch = it->second;
        } else {
            try {
                watch = std::make_shared<Watch>(self.ioc, fd);
            } catch (const std::exception&) {
                return -1;  // libcurl fails the transfer
            }
            self.watches.emplace(fd, watch);
        }
        watch->wanted = what;
        Call* call = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &call);
        watch->transfer = call ? &call->transfer : nullptr;
        try {
            self.arm(watch);
        } catch (const std::exception&) {
            return -1;
        }
        return 0;
    }

    // libcurl's wake-up. Setting a loop timer costs a system call, so a
    // pending one is kept when it is due no later than asked (waking early
    // is harmless: libcurl just asks again), and "now" is a posted call.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& self = *static_cast<Impl*>(user);
        if (timeout_ms < 0) return 0;
        if (timeout_ms == 0) {
            if (!self.run_now_posted) {
                self.run_now_posted = true;
                asio::post(self.ioc, [&self, alive = self.alive] {
                    if (!*alive) return;
                    self.run_now_posted = false;
                    self.act(CURL_SOCKET_TIMEOUT, 0);
                });
            }
            return 0;
        }
        const auto due = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
        if (self.timer_pending && self.timer.expiry() <= due) return 0;
        self.timer_pending = true;
        self.timer.expires_at(due);
        self.timer.async_wait([&self, alive = self.alive](const boost::system::error_code& ec) {
            if (ec || !*alive) return;  // replaced by an earlier one, or the client is going
            self.timer_pending = false;
            self.act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    static int on_close(void* user, curl_socket_t fd) {
        auto& self = *static_cast<Impl*>(user);
        const auto it = self.watches.find(fd);
        if (it == self.watches.end()) return ::close(fd);
        const std::shared_ptr<Watch> watch = it->second;
        self.watches.erase(it);
        self.unwatch(*watch);
        watch->closed = true;
        boost::system::error_code ec;
        watch->descriptor.close(ec);  // leaves the reactor and closes the socket
        return ec ? -1 : 0;
    }

    void unwatch(Watch& watch) {
        watch.wanted = 0;
        watch.transfer = nullptr;
        watch.reading = watch.writing = false;
        ++watch.generation;
        boost::system::error_code ignored;
        watch.descriptor.cancel(ignored);
    }

    // Keeps one wait pending for each direction libcurl wants.
    void arm(const std::shared_ptr<Watch>& watch) {
        if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
            watch->reading = true;
            wait(watch, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
            watch->writing = true;
            wait(watch, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
        }
    }

    void wait(const std::shared_ptr<Watch>& watch, asio::posix::descriptor_base::wait_type type, int bits) {
        watch->descriptor.async_wait(type, [this, alive = alive, watch, bits, generation = watch->generation](
                                               const boost::system::error_code& ec) {
            if (ec || !*alive || watch->closed || watch->generation != generation) return;
            (bits == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
            // Bytes arrived (or may be sent): the wait limit starts again,
            // even for a piece too small to reach a callback of libcurl's.
            if (watch->transfer && watch->transfer->connected) watch->transfer->last_activity = SteadyClock::now();
            act(watch->fd, bits);
            if (!watch->closed) arm(watch);
        });
    }

    // Lets libcurl work on a socket (or on its timers), then hands over
    // every read that has ended.
    void act(curl_socket_t fd, int bits) {
        int still_running = 0;
        curl_multi_socket_action(multi.get(), fd, bits, &still_running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            const CURLcode code = message->data.result;
            Call* call = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &call);
            if (call) end(*call, code);
        }
    }

    // Detaches a read, keeps its handle for the next, and calls back.
    void end(Call& call, CURLcode code) {
        curl_multi_remove_handle(multi.get(), call.easy.get());
        HttpResponse response;
        std::exception_ptr failure;
        if (code == CURLE_OK) {
            curl_easy_getinfo(call.easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
            response.body = std::move(call.transfer.body);
        } else {
            failure = curl_transfer::failure_of(code, call.transfer, options);
        }
        Done done = std::move(call.done);
        call.done = nullptr;
        const auto it = std::find_if(active.begin(), active.end(), [&](const auto& c) { return c.get() == &call; });
        if (it != active.end()) {
            std::unique_ptr<Call> kept = std::move(*it);
            *it = std::move(active.back());
            active.pop_back();
            if (idle.size() < HttpConnectionPool::kMaxIdleHandles) idle.push_back(std::move(kept));
        }
        if (!waiting.empty() && active.size() < max_running) {
            Waiting next = std::move(waiting.front());
            waiting.pop_front();
            begin(next.url, next.auth, std::move(next.done));
        }
        try {
            done(std::move(response), failure);
        } catch (...) {
            // The caller answers for its own failures; one that escapes ends only its read.
        }
    }

    // Applies the wait limit to every running read, one sweep per idle-check
    // interval while any runs (one loop timer for all of them).
    void sweep_idle_later() {
        if (sweeping || active.empty()) return;
        sweeping = true;
        idle_sweep.expires_after(curl_transfer::idle_check_interval(options));
        idle_sweep.async_wait([this, alive = alive](const boost::system::error_code& ec) {
            if (ec || !*alive) return;
            sweeping = false;
            std::vector<Call*> expired;
            for (const auto& call : active)
                if (call->transfer.idle_expired(call->transfer.last_down, call->transfer.last_up))
                    expired.push_back(call.get());
            for (Call* call : expired) end(*call, CURLE_ABORTED_BY_CALLBACK);
            sweep_idle_later();
        });
    }

    std::unique_ptr<Call> take_call() {
        if (!idle.empty()) {
            std::unique_ptr<Call> call = std::move(idle.back());
            idle.pop_back();
            return call;
        }
        auto call = std::make_unique<Call>();
        call->easy.reset(curl_easy_init());
        if (!call->easy) throw HttpClientError("Cannot create an HTTP client handle");
        CURL* h = call->easy.get();
        if (options.pool) options.pool->share_with(h);
        set_option_checked(curl_easy_setopt(h, CURLOPT_PRIVATE, call.get()), "call data");
        set_option_checked(curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close), "close callback");
        set_option_checked(curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this), "close data");
        set_option_checked(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L), "GET");
        return call;
    }

    // Starts a read now, or queues it while max_running are running; a read
    // that cannot start reports its failure from the loop.
    void begin(const std::string& url, const BearerAuth& auth, Done done) {
        if (active.size() >= max_running) {
            waiting.push_back({url, auth, std::move(done)});
            return;
        }
        try {
            start(url, auth, done);
        } catch (...) {
            asio::post(ioc, [done = std::move(done), failure = std::current_exception()] {
                done(HttpResponse{}, failure);
            });
        }
    }

    void start(const std::string& url, const BearerAuth& auth, Done& done) {
        curl_transfer::check_auth(&auth);
        std::unique_ptr<Call> call = take_call();
        CURL* h = call->easy.get();
        auto ca_bundle = curl_transfer::trusted_roots_for(options, url);
        if (!call->configured || call->ca_bundle != ca_bundle) {
            curl_transfer::set_fixed_options(h, call->transfer, options, ca_bundle);
            // The wait limit is applied by the sweep and every socket
            // wake-up, so libcurl's progress calls are not needed here.
            set_option_checked(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L), "progress");
            call->ca_bundle = std::move(ca_bundle);
            call->configured = true;
        }
        call->transfer.restart(h, options.timeout);
        // A client repeats its bearer: the header list is made again only for another.
        if (!call->headers || call->bearer != auth.token()) {
            call->headers = curl_transfer::request_headers(false, &auth);
            call->bearer = auth.token();
        }
        set_option_checked(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), "URL");
        set_option_checked(curl_easy_setopt(h, CURLOPT_HTTPHEADER, call->headers.get()), "headers");
        if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
            idle.push_back(std::move(call));
            throw HttpClientError("Cannot start the HTTP transfer");
        }
        call->done = std::move(done);
        active.push_back(std::move(call));
        sweep_idle_later();
    }

    asio::io_context& ioc;
    HttpClientOptions options;
    // False once the client is going; every handler of the loop checks it.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    asio::steady_timer timer;       // libcurl's wake-up
    bool timer_pending = false;
    bool run_now_posted = false;
    asio::steady_timer idle_sweep;  // the wait limit of running reads
    bool sweeping = false;
    // Declared after the watches and calls it closes and detaches; reset
    // first by the destructor in any case.
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
    std::vector<std::unique_ptr<Call>> active;
    std::vector<std::unique_ptr<Call>> idle;
    // Reads beyond max_running, waiting their turn in order.
    struct Waiting {
        std::string url;
        BearerAuth auth;
        Done done;
    };
    std::size_t max_running;
    std::deque<Waiting> waiting;
    CurlMulti multi;
};

AsyncHttpClient::AsyncHttpClient(asio::io_context& ioc, HttpClientOptions options, std::size_t max_running)
    : impl_(std::make_unique<Impl>(ioc, std::move(options), max_running)) {}

AsyncHttpClient::~AsyncHttpClient() = default;

void AsyncHttpClient::get(const std::string& url, const BearerAuth& auth, Done done) {
    impl_->begin(url, auth, std::move(done));
}

}  // namespace krl
