#include "server/listener.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <cstring>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "api/castwell_reads.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "errors/errors.hpp"
#include "server/http_handler.hpp"
#include "server/http_reply.hpp"
#include "server/request_memory.hpp"

namespace krl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

class SessionBase;

namespace {

// A failure that escapes the handler closes only this connection: it is
// logged, and the empty reply (no status) is not sent.
template <class Fn>
HttpReply reply_or_close(const AppContext& app, const std::string& client_ip, Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        app.logs.http.error("Failure while handling a request from " + client_ip + ": " + log_text(describe(e)),
                            describe_trace(std::current_exception()));
        return HttpReply{};
    }
}

}  // namespace

// One event loop on its own thread with its own acceptor on the shared
// listening socket; the kernel hands each connection to one of them.
struct Loop {
    Loop() : acceptor(ioc) {}
    // Connections still waiting for their request (handshake, head, body),
    // oldest first: the ones that may be closed to free slots. Touched on
    // this loop's thread only; the count is read by other loops. Declared
    // before the io_context, whose destruction ends the sessions listed here.
    std::list<SessionBase*> waiting;
    std::atomic<std::size_t> waiting_count{0};
    asio::io_context ioc{1};
    // The loop's own client for Castwell reads, made on first use; declared
    // after the io_context, so it goes first.
    std::optional<CastwellReads> castwell;
    tcp::acceptor acceptor;
    bool accepting = false;  // touched on this loop's thread only
    std::optional<asio::steady_timer> retry_timer;
    std::optional<asio::steady_timer> room_timer;  // while paused: try again to free a slot
    bool room_timer_armed = false;
    std::array<char, 16 * 1024> first_bytes;  // a new connection's first read (this loop's thread only)
};

// A connection as the slot keeper sees it.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Bytes of the request received so far.
    virtual std::size_t bytes_received() const = 0;
    // Closes the connection to free its slot (on the loop's thread).
    virtual void shed() = 0;

    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
    std::optional<std::list<SessionBase*>::iterator> listed;  // in Loop::waiting
};

// Counts refusals and writes one summary line at most every 10 s, so a flood
// cannot flood the log.
class ThrottledNote {
public:
    explicit ThrottledNote(std::string what) : what_(std::move(what)) {}
    void add(const Logger& log, const std::string& latest) {
        ++count_;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_.load();
        if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::seconds(10)).count()) return;
        if (!last_.compare_exchange_strong(last, now)) return;
        log.warning(what_ + ": " + std::to_string(count_.exchange(0)) + " since the last note (latest: " +
                    log_text(latest) + ")");
    }

private:
    std::string what_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::chrono::steady_clock::rep> last_{0};
};

// The API handler threads: a queue of tasks under one mutex, one waiting
// thread woken per task (a task may block for seconds on the Castwell
// server). stop() lets running tasks finish and drops queued ones.
class HandlerPool {
public:
    explicit HandlerPool(std::size_t threads) {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~HandlerPool() {
        stop();
        join();
    }
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    template <class Fn>
    void post(Fn&& fn) {
        auto task = std::make_unique<TaskOf<std::decay_t<Fn>>>(std::forward<Fn>(fn));
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }
    void stop() {
        std::deque<std::unique_ptr<Task>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(tasks_);
        }
        ready_.notify_all();
    }
    void join() {
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    template <class Fn>
    struct TaskOf final : Task {
        explicit TaskOf(Fn&& f) : fn(std::move(f)) {}
        explicit TaskOf(const Fn& f) : fn(f) {}
        void run() override { fn(); }
        Fn fn;
    };

    void work() {
        for (;;) {
            std::unique_ptr<Task> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
                if (stopping_) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            try {
                task->run();
            } catch (...) {
                // Tasks report their own failures; one that escapes ends only the task.
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Task>> tasks_;  // under mutex_
    bool stopping_ = false;                    // under mutex_
    std::vector<std::thread> threads_;
};

struct Listener::Impl {
    Impl(const AppContext& a, const OperationIndex& o, ListenerOptions opt)
        : app(a),
          operations(o),
          options(opt),
          memory(opt.request_memory, opt.request_memory_per_address),
          pool(opt.multi_threaded ? opt.handler_threads : 1) {}

    // Accepts the waiting connections (a batch at a time), then waits for more.
    void accept(Loop& loop);
    void accept_waiting(Loop& loop);
    void wait_for_connections(Loop& loop);
    void retry_accept_later(Loop& loop);
    // One accepted connection; false when accepting must pause (single-threaded
    // while it is served, or at the connection limit).
    bool on_accept(Loop& loop, int fd, const sockaddr_in& peer);
    // A connection as admitted: its address and whether the per-address
    // limits apply to it and count it.
    struct Peer {
        std::string ip;
        bool limited = false;
        bool counted = false;
    };
    // Answers a request that has arrived whole with the first read, without
    // the event loop's machinery: a GET at once (one read, one gathered
    // write, close), a POST on a handler thread, which writes the reply
    // itself. Unserved: what was read is in `received` and the connection
    // takes the full path. Taken: the connection is served (or being served)
    // and will be given back through connection_closed().
    enum class AtOnce { Taken, Unserved };
    AtOnce serve_at_once(Loop& loop, int fd, const Peer& peer, std::string& received);
    // A POST with a small body, parsed and checked on the loop's thread. A
    // refusal is returned at once. A call that offers its Castwell read is
    // made by the loop's client, and `answer` gets its reply later on the
    // loop's thread (nothing returned). Any other call is returned to be run
    // on a handler thread. A failure of the server's own comes back as a
    // reply without status, which closes the connection.
    struct LoopStart {
        std::optional<HttpReply> reply;
        std::shared_ptr<PreparedCall> call;
    };
    static constexpr std::size_t kLoopBodyLimit = 16 * 1024;
    LoopStart start_on_loop(Loop& loop, const std::shared_ptr<HTTPHandler>& handler, std::string_view target,
                            std::string body, RequestMemory::Reservation reservation,
                            std::function<void(HttpReply)> answer);
    // Writes a reply on a connection served at once (any thread); what the
    // socket does not take at once goes out through a session on the loop.
    void finish_at_once(Loop& loop, int fd, const Peer& peer, HttpReply reply);
    void connection_closed(Loop& loop, const std::string& counted_address);
    // Per-address admission; false when the address is at its limit.
    bool admit(const std::string& address);
    // Closes the waiting connection of `loop` that has sent least, oldest
    // first; false when none is old enough.
    bool shed_one(Loop& loop);
    // Frees a slot here or on the loop with the most waiting connections;
    // false when no connection could be closed yet.
    bool make_room(Loop& loop, std::string_view newcomer = "a new connection");
    void retry_room_later(Loop& loop);

    void list(Loop& loop, SessionBase& session) {
        session.listed = loop.waiting.insert(loop.waiting.end(), &session);
        ++loop.waiting_count;
    }
    void unlist(Loop& loop, SessionBase& session) {
        if (!session.listed) return;
        loop.waiting.erase(*session.listed);
        session.listed.reset();
        --loop.waiting_count;
    }

    const AppContext& app;
    const OperationIndex& operations;
    ListenerOptions options;
    // Declared before the loops and the pool, whose destruction ends sessions
    // that give back what they hold here.
    RequestMemory memory;
    std::mutex addresses_mutex;
    std::unordered_map<std::string, std::size_t> connections_by_address;  // under addresses_mutex
    std::atomic<std::size_t> open_connections{0};
    std::atomic<bool> paused{false};  // a loop stopped accepting at the connection limit
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<Loop>> loops;
    HandlerPool pool;
    std::optional<ssl::context> tls;
    ThrottledNote over_address_limit{"Connections refused over the per-address limit"};
    ThrottledNote shed_note{"Slots nearly full: waiting connections closed (least sent, oldest first)"};
};

namespace {

// A connection younger than this is never closed to free a slot: it has had
// no time to send its request yet.
constexpr auto kShedGrace = std::chrono::milliseconds(100);

// One connection: handshake (TLS), read one request, answer, close.
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    // `limited`: the address is subject to the per-address limits; `counted`:
    // it holds one of its address's connections.
    // `received`: bytes of the request already read from the connection.
    Session(Listener::Impl& owner, Loop& loop, Stream stream, std::string client_ip, bool limited, bool counted,
            std::string_view received = {})
        : owner_(owner),
          loop_(loop),
          stream_(std::move(stream)),
          client_ip_(std::move(client_ip)),
          limited_(limited),
          counted_(counted) {
        if (!received.empty()) {
            const auto space = buffer_.prepare(received.size());
            std::memcpy(space.data(), received.data(), received.size());
            buffer_.commit(received.size());
        }
    }

    ~Session() override {
        owner_.unlist(loop_, *this);
        owner_.connection_closed(loop_, counted_ ? client_ip_ : std::string());
    }

    void start() {
        owner_.list(loop_, *this);
        if constexpr (is_tls) {
            beast::get_lowest_layer(stream_).expires_after(owner_.options.handshake_timeout);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->read_header();  // a failed handshake just drops the connection
                                    });
        } else {
            read_header();
        }
    }

    // Writes a reply (the rest of it when `sent` bytes already went out) and closes.
    void reply_from(HttpReply reply, std::size_t sent) {
        if (sent == 0) return write(std::move(reply));
        finish_reply(std::move(reply), sent);
    }

    void finish_reply(HttpReply reply, std::size_t sent) {
        reply_ = std::move(reply);
        beast::get_lowest_layer(stream_).expires_after(owner_.options.write_timeout);
        const std::array<asio::const_buffer, 2> whole{asio::buffer(reply_.head), asio::buffer(reply_.whole_body())};
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(whole);
        rest.consume(sent);
        asio::async_write(stream_, rest, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->write_rest();
        });
    }

    std::size_t bytes_received() const override {
        std::size_t n = buffer_.size();
        if (parser_ && parser_->is_header_done()) n += 1 + (direct_body_ ? body_read_ : parser_->get().body().size());
        return n;
    }

    void shed() override {
        owner_.unlist(loop_, *this);
        beast::get_lowest_layer(stream_).close();
    }

private:
    static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(owner_.options.header_limit));
        parser_->body_limit(owner_.options.body_limit);
        beast::get_lowest_layer(stream_).expires_after(owner_.options.header_timeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    HTTPHandler make_handler(std::string request_line) {
        return HTTPHandler(owner_.app, owner_.operations, client_ip_, std::move(request_line), &owner_.memory);
    }

    std::string request_line() const {
        const auto& req = parser_->get();
        return std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
               std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
    }

    void on_header(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        auto& req = parser_->get();
        const std::string target(req.target());
        if (req.method() != http::verb::post) {
            // Answered from the head alone; a body, if any, is never read.
            owner_.unlist(loop_, *this);
            unread_ = !parser_->is_done();
            HTTPHandler handler = make_handler(request_line());
            if (req.method() == http::verb::get) return write(guarded([&] { return handler.do_GET(target); }));
            return write(handler.send_error(501, "Unsupported method ('" + std::string(req.method_string()) + "')"));
        }
        // The body is exactly Content-Length bytes: a transfer coding (chunked
        // or any other) is refused rather than decoded.
        if (req.find(http::field::transfer_encoding) != req.end()) {
            owner_.unlist(loop_, *this);
            unread_ = true;
            return write(make_handler(request_line())
                             .post_unreadable("Transfer-Encoding is not supported; send a Content-Length"));
        }
        const std::size_t length = static_cast<std::size_t>(parser_->content_length().value_or(0));
        if (length > 0) {
            auto reservation = owner_.memory.reserve_body(limited_ ? client_ip_ : std::string(), length);
            if (!reservation) {
                owner_.unlist(loop_, *this);
                unread_ = true;
                return write(make_handler(request_line())
                                 .post_busy("request memory budget full: " + std::to_string(length) +
                                            " body bytes refused, " + std::to_string(owner_.memory.held()) + " of " +
                                            std::to_string(owner_.memory.budget()) + " held"));
            }
            reservation_ = std::move(*reservation);
        }
        beast::get_lowest_layer(stream_).expires_after(owner_.options.body_timeout);
        if constexpr (!is_tls) {
            // A body of known length goes straight into its string: each read
            // takes all that has arrived, not the parser buffer's 16 KB.
            if (length > 0 && length <= owner_.options.body_limit) {
                auto& body = parser_->get().body();
                body.resize(length);
                body_read_ = std::min(length, buffer_.size());
                asio::buffer_copy(asio::buffer(body.data(), body_read_), buffer_.data());
                buffer_.consume(body_read_);
                direct_body_ = true;
                return read_body_rest();
            }
        }
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code e, std::size_t) { self->on_body(e); });
    }

    void read_body_rest() {
        auto& body = parser_->get().body();
        if (body_read_ == body.size()) return on_body({});
        stream_.async_read_some(asio::buffer(body.data() + body_read_, body.size() - body_read_),
                                [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->body_read_ += n;
                                    if (ec == asio::error::eof) ec = http::error::partial_message;
                                    if (ec) return self->on_read_error(ec);
                                    self->read_body_rest();
                                });
    }

    void on_body(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        owner_.unlist(loop_, *this);
        const std::string target(parser_->get().target());
        std::string line = request_line();
        if (!owner_.options.multi_threaded) {
            HTTPHandler handler = make_handler(std::move(line));
            return write(guarded([&] {
                return handler.do_POST(target, std::move(parser_->get().body()), std::move(reservation_));
            }));
        }
        auto& body = parser_->get().body();
        if (body.size() <= Listener::Impl::kLoopBodyLimit) {
            auto handler = std::make_shared<HTTPHandler>(make_handler(std::move(line)));
            auto start = owner_.start_on_loop(loop_, handler, target, std::move(body), std::move(reservation_),
                                              [self = this->shared_from_this()](HttpReply reply) {
                                                  self->write(std::move(reply));
                                              });
            if (start.reply) return write(std::move(*start.reply));
            if (!start.call) return;  // its read is being made
            return owner_.pool.post([self = this->shared_from_this(), handler, call = std::move(start.call)] {
                self->answer_from_handler_thread(self->guarded([&] { return handler->run_POST(*call); }));
            });
        }
        owner_.pool.post([self = this->shared_from_this(), line = std::move(line), target]() mutable {
            HTTPHandler handler = self->make_handler(line);
            self->answer_from_handler_thread(self->guarded([&] {
                return handler.do_POST(target, std::move(self->parser_->get().body()), std::move(self->reservation_));
            }));
        });
    }

    // Nothing else touches the connection while its request is handled: a
    // small reply is written from the handler thread when the socket takes
    // it whole; anything else goes back to the loop's thread.
    void answer_from_handler_thread(HttpReply reply) {
        std::size_t sent = 0;
        if (write_now(reply, sent)) return;
        auto executor = stream_.get_executor();
        asio::post(executor, [self = this->shared_from_this(), reply = std::move(reply), sent]() mutable {
            if (sent > 0) return self->finish_reply(std::move(reply), sent);
            self->write(std::move(reply));
        });
    }

    // One gathered write of a whole reply on a plain connection whose request
    // was read entirely; true when it went out and the connection is closed.
    bool write_now(const HttpReply& reply, std::size_t& sent) {
        if constexpr (is_tls) {
            return false;
        } else {
            if (reply.status == 0 || reply.json_body || unread_) return false;
            const std::string_view body = reply.whole_body();
            std::array<iovec, 2> parts{iovec{const_cast<char*>(reply.head.data()), reply.head.size()},
                                       iovec{const_cast<char*>(body.data()), body.size()}};
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = parts.size();
            auto& socket = stream_.socket();
            const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (n >= 0 && static_cast<std::size_t>(n) < reply.head.size() + body.size()) {
                sent = static_cast<std::size_t>(n);
                return false;
            }
            beast::error_code ignored;
            socket.close(ignored);  // sent whole, or the client is gone
            return true;
        }
    }

    template <class Fn>
    HttpReply guarded(Fn&& fn) {
        return reply_or_close(owner_.app, client_ip_, std::forward<Fn>(fn));
    }

    void on_read_error(beast::error_code ec) {
        owner_.unlist(loop_, *this);
        reservation_.release();
        // The client went away, was too slow or was closed to free a slot:
        // nothing to answer.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor || ec == ssl::error::stream_truncated)
            return;
        if (&ec.category() != &http::make_error_code(http::error::end_of_stream).category()) return;
        unread_ = true;
        // The start line is known once parsed, even when a header field failed.
        const auto& req = parser_->get();
        const bool post = req.method() == http::verb::post;
        std::string line;
        if (!req.target().empty()) line = request_line();
        HTTPHandler handler = make_handler(line);
        if (ec == http::error::body_limit) {
            if (post) return write(handler.post_too_large(owner_.options.body_limit));
            return write(handler.send_error(413, "Request body too large"));
        }
        if (ec == http::error::header_limit) return write(handler.send_error(431, "Request header too large"));
        if (ec == http::error::bad_content_length) {
            if (post)
                return write(handler.post_unreadable("Content-Length is not a whole number"));
            return write(handler.send_error(400, "Bad request syntax (Content-Length)"));
        }
        if (ec == http::error::bad_transfer_encoding && post)
            return write(handler.post_unreadable("Transfer-Encoding is not supported; send a Content-Length"));
        if (ec == http::error::bad_version) return write(handler.send_error(400, "Bad request version"));
        return write(handler.send_error(400, "Bad request syntax (" + ec.message() + ")"));
    }
    // Head and body (or the body's first piece) go out in one gathered write;
    // a body written in pieces follows one piece at a time, each piece with
    // its own write time limit.
    void write(HttpReply reply) {
        reply_ = std::move(reply);
        if (reply_.status == 0) return close();
        beast::get_lowest_layer(stream_).expires_after(owner_.options.write_timeout);
        const std::string_view body = reply_.json_body ? reply_.json_body->chunks.next() : reply_.whole_body();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(reply_.head), asio::buffer(body)};
        asio::async_write(stream_, buffers, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->write_rest();
        });
    }

    void write_rest() {
        if (!reply_.json_body || reply_.json_body->chunks.done()) {
            reply_ = HttpReply{};  // frees a large reply's value before the close
            return close();
        }
        const std::string_view piece = reply_.json_body->chunks.next();
        if (piece.empty()) return write_rest();
        beast::get_lowest_layer(stream_).expires_after(owner_.options.write_timeout);
        asio::async_write(stream_, asio::buffer(piece),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              self->write_rest();
                          });
    }

    void close() {
        if constexpr (is_tls) {
            beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().close(ignored);
            });
        } else {
            beast::error_code ignored;
            auto& socket = stream_.socket();
            if (unread_) {
                socket.shutdown(tcp::socket::shutdown_send, ignored);
                return drain();
            }
            socket.close(ignored);
        }
    }

    // After refusing a request whose rest was never read, read and discard
    // for a moment so the client sees the reply rather than a reset.
    void drain() {
        if constexpr (!is_tls) {
            stream_.expires_after(std::chrono::seconds(2));
            scratch_.resize(64 * 1024);
            stream_.async_read_some(asio::buffer(scratch_),
                                    [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                                        self->drained_ += n;
                                        if (!ec && self->drained_ < 64 * 1024 * 1024) return self->drain();
                                        beast::error_code ignored;
                                        self->stream_.socket().close(ignored);
                                    });
        }
    }

    Listener::Impl& owner_;
    Loop& loop_;
    Stream stream_;
    std::string client_ip_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpReply reply_;
    RequestMemory::Reservation reservation_;  // the body's share of the request memory budget
    bool limited_;
    bool counted_;
    bool unread_ = false;
    bool direct_body_ = false;  // the body is read into its string, not through the parser
    std::size_t body_read_ = 0;
    std::string scratch_;
    std::size_t drained_ = 0;
};

}  // namespace

// Connections accepted per turn before other work of the loop runs.
constexpr int kAcceptBatch = 64;

void Listener::Impl::accept(Loop& loop) {
    if (loop.accepting || stopping || !loop.acceptor.is_open()) return;
    loop.accepting = true;
    accept_waiting(loop);
}

// Runs with loop.accepting set; clears it when accepting stops.
void Listener::Impl::accept_waiting(Loop& loop) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        if (stopping) {
            loop.accepting = false;
            return;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(loop.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return wait_for_connections(loop);
            // A connection that went away before it was accepted, or an interruption.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
            // Out of descriptors or a similar passing fault: try again shortly.
            return retry_accept_later(loop);
        }
        if (!on_accept(loop, fd, peer)) {
            loop.accepting = false;
            return;
        }
    }
    // More may be waiting: continue after the loop's other work.
    asio::post(loop.ioc, [this, &loop] { accept_waiting(loop); });
}

// The loop's thread alone accepts on its socket, so a connection arriving
// after the last accept4() above is reported by the next wait.
void Listener::Impl::wait_for_connections(Loop& loop) {
    loop.acceptor.async_wait(tcp::acceptor::wait_read, [this, &loop](beast::error_code ec) {
        if (ec == asio::error::operation_aborted || stopping) {
            loop.accepting = false;
            return;
        }
        if (ec) return retry_accept_later(loop);
        accept_waiting(loop);
    });
}

void Listener::Impl::retry_accept_later(Loop& loop) {
    loop.accepting = false;
    loop.retry_timer.emplace(loop.ioc, std::chrono::milliseconds(50));
    loop.retry_timer->async_wait([this, &loop](beast::error_code e) {
        if (!e) accept(loop);
    });
}

bool Listener::Impl::admit(const std::string& address) {
    std::lock_guard lock(addresses_mutex);
    std::size_t& count = connections_by_address[address];
    if (count >= options.max_connections_per_address) return false;
    ++count;
    return true;
}

bool Listener::Impl::shed_one(Loop& loop) {
    const auto old_enough = std::chrono::steady_clock::now() - kShedGrace;
    SessionBase* victim = nullptr;
    std::size_t least = 0;
    for (SessionBase* session : loop.waiting) {  // oldest first
        if (session->accepted > old_enough) break;
        const std::size_t sent = session->bytes_received();
        if (!victim || sent < least) {
            victim = session;
            least = sent;
            if (sent == 0) break;
        }
    }
    if (!victim) return false;
    victim->shed();
    return true;
}

bool Listener::Impl::make_room(Loop& loop, std::string_view newcomer) {
    if (shed_one(loop)) {
        shed_note.add(app.logs.http, std::string(newcomer));
        return true;
    }
    // None here: ask the loop holding the most waiting connections.
    Loop* busiest = nullptr;
    for (auto& other : loops)
        if (other.get() != &loop && (!busiest || other->waiting_count > busiest->waiting_count)) busiest = other.get();
    if (!busiest || busiest->waiting_count == 0) return false;
    asio::post(busiest->ioc, [this, busiest] {
        if (shed_one(*busiest))
            shed_note.add(app.logs.http, "another loop");
        else
            retry_room_later(*busiest);
    });
    return true;
}

void Listener::Impl::retry_room_later(Loop& loop) {
    if (loop.room_timer_armed || stopping) return;
    loop.room_timer_armed = true;
    loop.room_timer.emplace(loop.ioc, kShedGrace);
    loop.room_timer->async_wait([this, &loop](beast::error_code ec) {
        loop.room_timer_armed = false;
        if (ec || stopping || !paused) return;
        // Both loops may have accepted at the limit, so the count can stand
        // above it: free that many slots plus one, and look again until a
        // close brings the count under the limit and accepting resumes.
        const std::size_t open = open_connections.load();
        std::size_t wanted = open >= options.max_connections ? open - options.max_connections + 1 : 1;
        while (wanted > 0 && make_room(loop)) --wanted;
        retry_room_later(loop);
    });
}

bool Listener::Impl::on_accept(Loop& loop, int fd, const sockaddr_in& peer) {
    char ip_text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, ip_text, sizeof ip_text);
    std::string ip(ip_text);
    const bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
    const bool limited = !(options.exempt_loopback && loopback);
    const bool counted = limited && options.multi_threaded && options.max_connections_per_address != 0;
    if (counted && !admit(ip)) {
        // Over its address's limit: a short refusal, written without waiting.
        over_address_limit.add(app.logs.http, ip);
        const HttpReply refusal = error_page_reply(503, "Too many connections from this address");
        std::array<iovec, 2> parts{iovec{const_cast<char*>(refusal.head.data()), refusal.head.size()},
                                   iovec{const_cast<char*>(refusal.body.data()), refusal.body.size()}};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        (void)::sendmsg(fd, &message, MSG_NOSIGNAL);
        ::close(fd);
        return true;
    }
    const std::size_t open = ++open_connections;
    std::string received;
    if (!tls) {
        Peer at_once{ip, limited, counted};
        if (serve_at_once(loop, fd, at_once, received) == AtOnce::Taken) return true;
    }
    tcp::socket socket(loop.ioc);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        connection_closed(loop, counted ? ip : std::string());
        return true;
    }
    // No TCP_NODELAY: every reply is written and then the connection closed,
    // and the close sends what is left at once, so no write waits on Nagle.
    if (tls) {
        std::make_shared<Session<ssl::stream<beast::tcp_stream>>>(
            *this, loop, ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), std::move(ip),
            limited, counted)
            ->start();
    } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, loop, beast::tcp_stream(std::move(socket)), std::move(ip),
                                                     limited, counted, received)
            ->start();
    }
    if (!options.multi_threaded) return false;  // the next accept waits for this connection's end
    // Nearly full: close a waiting connection that has sent least, so the
    // slots never run out while silent or slow clients hold them.
    const std::size_t headroom = std::max<std::size_t>(1, options.max_connections / 64);
    if (open + headroom >= options.max_connections) make_room(loop, ip_text);
    if (open < options.max_connections) return true;
    // Full: accepting resumes when a connection closes; the connections too
    // young to close now may be closed a moment later.
    paused = true;
    retry_room_later(loop);
    return false;
}

Listener::Impl::AtOnce Listener::Impl::serve_at_once(Loop& loop, int fd, const Peer& peer, std::string& received) {
    const ssize_t n = ::recv(fd, loop.first_bytes.data(), loop.first_bytes.size(), 0);
    if (n <= 0) return AtOnce::Unserved;  // nothing yet (or the peer left): the full path sees to it
    const std::string_view bytes(loop.first_bytes.data(), static_cast<std::size_t>(n));
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser.body_limit(options.body_limit);
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    // Only a whole request with nothing after it: a GET without a body, or a
    // POST whose body has a Content-Length and fits the request memory budget
    // (with multi-threading). Everything else takes the full path, which
    // answers it or refuses it.
    const auto& req = parser.get();
    const bool whole = !ec && parser.is_done() && used == bytes.size();
    const bool get = whole && req.method() == http::verb::get;
    const bool post = whole && req.method() == http::verb::post && options.multi_threaded &&
                      req.find(http::field::transfer_encoding) == req.end();
    std::optional<RequestMemory::Reservation> reservation;
    if (post && !req.body().empty()) {
        reservation = memory.reserve_body(peer.limited ? peer.ip : std::string(), req.body().size());
        if (!reservation) {
            received.assign(bytes);
            return AtOnce::Unserved;
        }
    }
    if (!get && !post) {
        received.assign(bytes);
        return AtOnce::Unserved;
    }
    std::string line;
    line.reserve(req.method_string().size() + req.target().size() + 10);
    line += req.method_string();
    line += ' ';
    line += req.target();
    line += " HTTP/";
    line += static_cast<char>('0' + req.version() / 10);
    line += '.';
    line += static_cast<char>('0' + req.version() % 10);
    if (get) {
        HttpReply reply = reply_or_close(app, peer.ip, [&] {
            return HTTPHandler(app, operations, peer.ip, std::move(line), &memory).do_GET(req.target());
        });
        finish_at_once(loop, fd, peer, std::move(reply));
        return AtOnce::Taken;
    }
    // The body is small (it came whole with the first read).
    http::request<http::string_body> request = parser.release();
    auto handler = std::make_shared<HTTPHandler>(app, operations, peer.ip, std::move(line), &memory);
    LoopStart start = start_on_loop(loop, handler, request.target(), std::move(request.body()),
                                    reservation ? std::move(*reservation) : RequestMemory::Reservation(),
                                    [this, &loop, fd, peer](HttpReply reply) {
                                        finish_at_once(loop, fd, peer, std::move(reply));
                                    });
    if (start.reply) {
        finish_at_once(loop, fd, peer, std::move(*start.reply));
    } else if (start.call) {
        pool.post([this, &loop, fd, peer, handler, call = std::move(start.call)] {
            HttpReply reply = reply_or_close(app, peer.ip, [&] { return handler->run_POST(*call); });
            finish_at_once(loop, fd, peer, std::move(reply));
        });
    }
    return AtOnce::Taken;
}

Listener::Impl::LoopStart Listener::Impl::start_on_loop(Loop& loop, const std::shared_ptr<HTTPHandler>& handler,
                                                        std::string_view target, std::string body,
                                                        RequestMemory::Reservation reservation,
                                                        std::function<void(HttpReply)> answer) {
    std::optional<HTTPHandler::PostStart> start;
    HttpReply refusal = reply_or_close(app, handler->client_ip(), [&] {
        start.emplace(handler->start_POST(target, std::move(body), std::move(reservation), true));
        return start->reply ? std::move(*start->reply) : HttpReply{};
    });
    if (!start || start->reply) return {std::move(refusal), nullptr};
    auto call = std::make_shared<PreparedCall>(std::move(*start->call));
    if (!start->read) return {std::nullopt, std::move(call)};
    try {
        if (!loop.castwell) loop.castwell.emplace(loop.ioc, app);
        loop.castwell->make(call, [this, handler, answer = std::move(answer)](RowResult result,
                                                                              std::exception_ptr failure) {
            answer(reply_or_close(app, handler->client_ip(),
                                  [&] { return handler->finish_POST(std::move(result), failure); }));
        });
        return {};
    } catch (const std::exception&) {
        // No loop client: the row runs on a handler thread and makes the read itself.
        return {std::nullopt, std::move(call)};
    }
}

void Listener::Impl::finish_at_once(Loop& loop, int fd, const Peer& peer, HttpReply reply) {
    std::size_t sent = 0;
    if (reply.status != 0 && !reply.json_body) {
        const std::string_view body = reply.whole_body();
        std::array<iovec, 2> parts{iovec{reply.head.data(), reply.head.size()},
                                   iovec{const_cast<char*>(body.data()), body.size()}};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = parts.size();
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        const std::size_t total = reply.head.size() + body.size();
        if (n >= 0 && static_cast<std::size_t>(n) < total) sent = static_cast<std::size_t>(n);
        // Sent whole, or the client is gone.
        if (n == static_cast<ssize_t>(total) || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) reply.status = 0;
    }
    if (reply.status == 0) {
        ::close(fd);
        connection_closed(loop, peer.counted ? peer.ip : std::string());
        return;
    }
    // The rest goes out through a session on the loop's thread.
    asio::post(loop.ioc, [this, &loop, fd, peer, sent, reply = std::move(reply)]() mutable {
        tcp::socket socket(loop.ioc);
        beast::error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            connection_closed(loop, peer.counted ? peer.ip : std::string());
            return;
        }
        std::make_shared<Session<beast::tcp_stream>>(*this, loop, beast::tcp_stream(std::move(socket)), peer.ip,
                                                     peer.limited, peer.counted)
            ->reply_from(std::move(reply), sent);
    });
}

void Listener::Impl::connection_closed(Loop& loop, const std::string& counted_address) {
    if (!counted_address.empty()) {
        std::lock_guard lock(addresses_mutex);
        const auto it = connections_by_address.find(counted_address);
        if (it != connections_by_address.end() && --it->second == 0) connections_by_address.erase(it);
    }
    const std::size_t open = --open_connections;
    if (stopping) return;
    if (!options.multi_threaded) return accept(loop);
    if (open < options.max_connections && paused.exchange(false)) {
        for (auto& other : loops) asio::post(other->ioc, [this, target = other.get()] { accept(*target); });
    }
}

namespace {

constexpr const char* kLimitsSection = "Limits";

// A byte count: digits, optionally followed by K, M or G (binary multiples).
std::size_t read_size(const IniConfig& config, const char* key, std::size_t fallback) {
    if (!config.has_option(kLimitsSection, key)) return fallback;
    const std::string text = config.get(kLimitsSection, key);
    std::size_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, err] = std::from_chars(text.data(), end, value);
    std::size_t unit = 1;
    if (rest != end && rest + 1 == end) {
        switch (*rest) {
            case 'K': case 'k': unit = std::size_t{1} << 10; break;
            case 'M': case 'm': unit = std::size_t{1} << 20; break;
            case 'G': case 'g': unit = std::size_t{1} << 30; break;
            default: unit = 0; break;
        }
    } else if (rest != end) {
        unit = 0;
    }
    if (err != std::errc() || text.empty() || unit == 0 || value > SIZE_MAX / unit)
        throw ConfigError(std::string(kLimitsSection) + " " + key + " must be a whole number of bytes, optionally "
                          "followed by K, M or G: '" + text + "'");
    return value * unit;
}

std::size_t read_count(const IniConfig& config, const char* key, std::size_t fallback) {
    if (!config.has_option(kLimitsSection, key)) return fallback;
    const long long value = config.get_int(kLimitsSection, key);
    if (value < 0) throw ConfigError(std::string(kLimitsSection) + " " + key + " must not be negative");
    return static_cast<std::size_t>(value);
}

std::chrono::milliseconds read_seconds(const IniConfig& config, const char* key, std::chrono::milliseconds fallback) {
    if (!config.has_option(kLimitsSection, key)) return fallback;
    const long long value = config.get_int(kLimitsSection, key);
    if (value <= 0 || value > 3600)
        throw ConfigError(std::string(kLimitsSection) + " " + key + " must be 1 to 3600 seconds");
    return std::chrono::seconds(value);
}

}  // namespace

std::size_t default_request_memory() {
    constexpr std::size_t kLeast = std::size_t{256} << 20;
    constexpr std::size_t kMost = std::size_t{1} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return kLeast;
    const std::size_t eighth = static_cast<std::size_t>(pages) / 8 * static_cast<std::size_t>(page_size);
    return std::clamp(eighth, kLeast, kMost);
}

ListenerOptions listener_options(const IniConfig& config) {
    ListenerOptions options;
    options.max_connections = read_count(config, "max_connections", options.max_connections);
    if (options.max_connections == 0) throw ConfigError("Limits max_connections must be at least 1");
    options.max_connections_per_address =
        read_count(config, "max_connections_per_address", options.max_connections_per_address);
    if (config.has_option(kLimitsSection, "exempt_loopback"))
        options.exempt_loopback = config.get_bool(kLimitsSection, "exempt_loopback");
    options.header_timeout = read_seconds(config, "header_timeout", options.header_timeout);
    options.body_timeout = read_seconds(config, "body_timeout", options.body_timeout);
    options.request_memory = read_size(config, "request_memory", default_request_memory());
    options.request_memory_per_address =
        read_size(config, "request_memory_per_address", options.request_memory_per_address);
    return options;
}

Listener::Listener(const AppContext& app, const OperationIndex& operations, ListenerOptions options)
    : impl_(std::make_unique<Impl>(app, operations, options)) {
    std::size_t count = 1;
    if (options.multi_threaded)
        count = options.io_threads ? options.io_threads
                                   : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    for (std::size_t i = 0; i < count; ++i) impl_->loops.push_back(std::make_unique<Loop>());
    tcp::endpoint endpoint(asio::ip::address_v4::any(), options.port);
    // Each loop gets its own listening socket on the port (SO_REUSEPORT), so
    // the kernel spreads connections without waking every loop. A plain
    // probe bind first makes a port that is already in use fail as usual.
    {
        tcp::acceptor probe(impl_->loops[0]->ioc);
        probe.open(endpoint.protocol());
        probe.set_option(asio::socket_base::reuse_address(true));
        probe.bind(endpoint);
        endpoint.port(probe.local_endpoint().port());
    }
    for (auto& loop : impl_->loops) {
        tcp::acceptor& acceptor = loop->acceptor;
        acceptor.open(endpoint.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        const int on = 1;
        if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            throw std::system_error(errno, std::generic_category(), "SO_REUSEPORT");
        acceptor.bind(endpoint);
        acceptor.listen(options.backlog);
        acceptor.non_blocking(true);  // accept4() in accept_waiting() must not block
    }
}

Listener::~Listener() {
    impl_->stopping = true;
    for (auto& loop : impl_->loops) loop->ioc.stop();
    impl_->pool.stop();
    impl_->pool.join();
}

void Listener::enable_tls(const std::string& cert_file, const std::string& key_file) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ctx.use_certificate_chain_file(cert_file);
    ctx.use_private_key_file(key_file, ssl::context::pem);
    impl_->tls.emplace(std::move(ctx));
}

unsigned short Listener::port() const { return impl_->loops[0]->acceptor.local_endpoint().port(); }

void Listener::run() {
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
        Loop& loop = *impl_->loops[i];
        others.emplace_back([this, &loop] {
            impl_->accept(loop);
            loop.ioc.run();
        });
    }
    impl_->accept(*impl_->loops[0]);
    impl_->loops[0]->ioc.run();
    for (auto& loop : impl_->loops) loop->ioc.stop();
    for (auto& thread : others) thread.join();
}

void Listener::stop() {
    for (auto& loop : impl_->loops) loop->ioc.stop();
}

}  // namespace krl
