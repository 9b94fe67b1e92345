#include "server/listener.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/logging.hpp"
#include "server/http_handler.hpp"

namespace krl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One event loop on its own thread with its own acceptor on the shared
// listening socket; the kernel hands each connection to one of them.
struct Loop {
    Loop() : acceptor(ioc) {}
    asio::io_context ioc{1};
    tcp::acceptor acceptor;
    bool accepting = false;  // touched on this loop's thread only
    tcp::endpoint peer;      // filled by the pending accept
    std::optional<asio::steady_timer> retry_timer;
};

struct Listener::Impl {
    Impl(const AppContext& a, const OperationIndex& o, ListenerOptions opt)
        : app(a), operations(o), options(opt), pool(opt.multi_threaded ? opt.handler_threads : 1) {}

    void accept(Loop& loop);
    void on_accept(Loop& loop, beast::error_code ec, tcp::socket socket);
    void connection_closed(Loop& loop);

    const AppContext& app;
    const OperationIndex& operations;
    ListenerOptions options;
    std::vector<std::unique_ptr<Loop>> loops;
    asio::thread_pool pool;
    std::optional<ssl::context> tls;
    std::atomic<std::size_t> open_connections{0};
    std::atomic<bool> paused{false};  // a loop stopped accepting at the connection limit
    std::atomic<bool> stopping{false};
};

namespace {

// One connection: handshake (TLS), read one request, answer, close.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    Session(Listener::Impl& owner, Loop& loop, Stream stream, std::string client_ip)
        : owner_(owner), loop_(loop), stream_(std::move(stream)), client_ip_(std::move(client_ip)) {}

    ~Session() { owner_.connection_closed(loop_); }

    void start() {
        if constexpr (is_tls) {
            beast::get_lowest_layer(stream_).expires_after(owner_.options.handshake_timeout);
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (!ec) self->read();  // a failed handshake just drops the connection
                                    });
        } else {
            read();
        }
    }

private:
    static constexpr bool is_tls = !std::is_same_v<Stream, beast::tcp_stream>;

    void read() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(owner_.options.header_limit));
        parser_->body_limit(owner_.options.body_limit);
        beast::get_lowest_layer(stream_).expires_after(owner_.options.read_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    HTTPHandler make_handler(std::string request_line) {
        return HTTPHandler(owner_.app, owner_.operations, client_ip_, std::move(request_line));
    }

    void on_read(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        auto& req = parser_->get();
        const std::string method(req.method_string());
        const std::string target(req.target());
        std::string request_line = method + " " + target + " HTTP/" + std::to_string(req.version() / 10) + "." +
                                   std::to_string(req.version() % 10);
        if (req.method() == http::verb::get) {
            HTTPHandler handler = make_handler(std::move(request_line));
            return write(guarded([&] { return handler.do_GET(target); }));
        }
        if (req.method() != http::verb::post) {
            HTTPHandler handler = make_handler(std::move(request_line));
            return write(handler.send_error(501, "Unsupported method ('" + method + "')"));
        }
        if (!owner_.options.multi_threaded) {
            HTTPHandler handler = make_handler(std::move(request_line));
            return write(guarded([&] { return handler.do_POST(target, req.body()); }));
        }
        asio::post(owner_.pool, [self = this->shared_from_this(), request_line = std::move(request_line),
                                 target]() mutable {
            HTTPHandler handler = self->make_handler(request_line);
            HttpReply reply = self->guarded([&] { return handler.do_POST(target, self->parser_->get().body()); });
            // The session goes back to the loop thread, which alone may end it.
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
                self->write(std::move(reply));
            });
        });
    }

    // A failure that escapes the handler closes only this connection.
    template <class Fn>
    HttpReply guarded(Fn&& fn) {
        try {
            return fn();
        } catch (const std::exception& e) {
            owner_.app.logs.http.error("Failure while handling a request from " + client_ip_ + ": " + describe(e),
                                       describe_trace(std::current_exception()));
            return HttpReply{};
        }
    }

    void on_read_error(beast::error_code ec) {
        // The client went away or was too slow: nothing to answer.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
            ec == ssl::error::stream_truncated)
            return;
        if (&ec.category() != &http::make_error_code(http::error::end_of_stream).category()) return;
        unread_ = true;
        // The start line is known once parsed, even when a header field failed.
        const auto& req = parser_->get();
        const bool post = req.method() == http::verb::post;
        std::string request_line;
        if (!req.target().empty())
            request_line = std::string(req.method_string()) + " " + std::string(req.target()) + " HTTP/" +
                           std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
        HTTPHandler handler = make_handler(request_line);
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
        if (ec == http::error::bad_version) return write(handler.send_error(400, "Bad request version"));
        return write(handler.send_error(400, "Bad request syntax (" + ec.message() + ")"));
    }

    void write(HttpReply reply) {
        reply_ = std::move(reply);
        if (reply_.status == 0) return close();
        beast::get_lowest_layer(stream_).expires_after(owner_.options.write_timeout);
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(reply_.head), asio::buffer(reply_.body)};
        asio::async_write(stream_, buffers, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->close();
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
    bool unread_ = false;
    std::string scratch_;
    std::size_t drained_ = 0;
};

}  // namespace

void Listener::Impl::accept(Loop& loop) {
    if (loop.accepting || stopping || !loop.acceptor.is_open()) return;
    loop.accepting = true;
    loop.acceptor.async_accept(loop.ioc, loop.peer, [this, &loop](beast::error_code ec, tcp::socket socket) {
        on_accept(loop, ec, std::move(socket));
    });
}

void Listener::Impl::on_accept(Loop& loop, beast::error_code ec, tcp::socket socket) {
    loop.accepting = false;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors or a similar passing fault: try again shortly.
        loop.retry_timer.emplace(loop.ioc, std::chrono::milliseconds(50));
        loop.retry_timer->async_wait([this, &loop](beast::error_code e) {
            if (!e) accept(loop);
        });
        return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string ip = loop.peer.address().to_string();
    const std::size_t open = ++open_connections;
    if (tls) {
        std::make_shared<Session<ssl::stream<beast::tcp_stream>>>(
            *this, loop, ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), std::move(ip))
            ->start();
    } else {
        std::make_shared<Session<beast::tcp_stream>>(*this, loop, beast::tcp_stream(std::move(socket)), std::move(ip))
            ->start();
    }
    if (!options.multi_threaded) return;  // the next accept waits for this connection's end
    if (open < options.max_connections)
        accept(loop);
    else
        paused = true;
}

void Listener::Impl::connection_closed(Loop& loop) {
    const std::size_t open = --open_connections;
    if (stopping) return;
    if (!options.multi_threaded) return accept(loop);
    if (open < options.max_connections && paused.exchange(false)) {
        for (auto& other : loops) asio::post(other->ioc, [this, target = other.get()] { accept(*target); });
    }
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
