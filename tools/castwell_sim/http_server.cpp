/*
 * Runs an HTTP/1.1 server, plain or over TLS, that hands each request to a SimRouter and writes
 * back the SimResponse it returns. HttpServer's constructor binds the listening socket. run starts
 * accept_loop on the io_context and runs that context on the requested number of threads, giving
 * each accepted socket its own strand and a detached session coroutine. Sessions loop in serve,
 * which converts requests to SimRequest and SimResponse back to responses, applying per-step
 * time-outs and the router's delay and close-without-answer requests. stop closes the acceptor and
 * stops the context from inside it.
 */
#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <thread>
#include <vector>

namespace castwell_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto idle_timeout = std::chrono::seconds(120);
constexpr auto write_timeout = std::chrono::seconds(30);
constexpr auto handshake_timeout = std::chrono::seconds(10);
// Per-request limits: bodies over 32 MiB are answered with 413, and over-large headers with 400.
constexpr std::uint64_t body_limit = 32 * 1024 * 1024;
constexpr std::uint32_t header_limit = 64 * 1024;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Both overloads reach the tcp_stream whose expires_after timers bound every read and write,
// whichever stream type a session uses.
beast::tcp_stream& tcp_of(beast::tcp_stream& s) { return s; }
beast::tcp_stream& tcp_of(beast::ssl_stream<beast::tcp_stream>& s) { return s.next_layer(); }

SimRequest to_sim_request(const http::request<http::string_body>& req, bool tls) {
  SimRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  if (auto it = req.find(http::field::authorization); it != req.end()) r.authorization = std::string(it->value());
  r.body = req.body();
  if (auto it = req.find(http::field::host); it != req.end()) r.host = std::string(it->value());
  r.tls = tls;
  return r;
}

http::response<http::string_body> to_response(const SimResponse& sim, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(sim.status), version};
  res.set(http::field::server, "castwell-sim");
  // The router's headers are set after the defaults, so they can replace Server or Content-Type.
  // prepare_payload then sets Content-Length from the body.
  if (!sim.content_type.empty()) res.set(http::field::content_type, sim.content_type);
  for (const auto& [name, value] : sim.headers) res.set(name, value);
  res.body() = sim.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Reads requests off one connection and answers them until the peer closes, a time-out strikes or
// a fault asks for the connection to be dropped.
template <class Stream>
asio::awaitable<void> serve(Stream& stream, SimRouter& router, bool tls) {
  // The buffer lives across requests, so bytes already read past one request start the next. The
  // parser is created anew each time because a Beast parser handles a single message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    parser.header_limit(header_limit);
    tcp_of(stream).expires_after(idle_timeout);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    // A peer that closes, resets or stays idle past idle_timeout ends the session without a
    // response.
    if (read_error == http::error::end_of_stream || read_error == beast::error::timeout ||
        read_error == asio::error::connection_reset || read_error == asio::error::eof)
      co_return;
    if (read_error) {
      SimResponse refusal;
      // Any other read failure is answered once as HTTP/1.1 with keep-alive off, using 413 only
      // for an over-large body, and the session then ends.
      refusal.status = read_error == http::error::body_limit ? 413 : 400;
      refusal.content_type = "application/json";
      refusal.body = R"({"error":{"code":"BadRequest","message":"unreadable HTTP request"}})";
      auto res = to_response(refusal, 11, false);
      tcp_of(stream).expires_after(write_timeout);
      co_await http::async_write(stream, res, tuple_awaitable);
      co_return;
    }
    const auto& req = parser.get();
    const SimResponse answer = router.handle(to_sim_request(req, tls));
    // A delay requested by the router is waited out on the session's executor, so other
    // connections keep being served. The delay runs before close_without_answer is honoured, so a
    // dropped connection can also be delayed.
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(answer.delay);
      co_await timer.async_wait(tuple_awaitable);
    }
    if (answer.close_without_answer) co_return;
    auto res = to_response(answer, req.version(), req.keep_alive());
    tcp_of(stream).expires_after(write_timeout);
    auto [write_error, written] = co_await http::async_write(stream, res, tuple_awaitable);
    // The loop ends after a failed write, or when the request did not ask for keep-alive.
    if (write_error || !res.keep_alive()) break;
  }
}

asio::awaitable<void> plain_session(tcp::socket socket, SimRouter& router) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve(stream, router, false);
  beast::error_code ignored;
  // Only the sending side is shut down here. The socket closes when stream is destroyed at the end
  // of the coroutine.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tls_session(tcp::socket socket, ssl::context& context, SimRouter& router) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context);
  // The handshake and the closing TLS shutdown both use handshake_timeout, so a silent peer cannot
  // hold the session. A failed handshake ends the session without serving it.
  stream.next_layer().expires_after(handshake_timeout);
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (handshake_error) co_return;
  co_await serve(stream, router, true);
  stream.next_layer().expires_after(handshake_timeout);
  co_await stream.async_shutdown(tuple_awaitable);
}

}  // namespace

struct HttpServer::Impl {
  Impl(const ServerOptions& o, SimRouter& r) : options(o), router(r), acceptor(io), signals(io) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each connection gets its own strand, so one session's handlers never run at once even with
      // several threads on io.
      auto [error, socket] = co_await acceptor.async_accept(asio::make_strand(io), tuple_awaitable);
      // Closing the acceptor in stop ends this loop.
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (error) continue;  // e.g. out of descriptors for a moment; keep accepting
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      if (tls)
        asio::co_spawn(executor, tls_session(std::move(socket), *tls, router), asio::detached);
      else
        asio::co_spawn(executor, plain_session(std::move(socket), router), asio::detached);
    }
  }

  ServerOptions options;
  SimRouter& router;
  // Declared before io: sessions still alive when io is torn down refer to it.
  std::unique_ptr<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::signal_set signals;
};

HttpServer::HttpServer(const ServerOptions& options, SimRouter& router)
    : impl_(std::make_unique<Impl>(options, router)) {
  // TLS is on when either path is given. The chain and key are loaded here, so a missing or
  // unreadable file throws from the constructor.
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    impl_->tls->use_certificate_chain_file(options.cert_file);
    impl_->tls->use_private_key_file(options.key_file, ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(options.bind_address), options.port);
  impl_->acceptor.open(endpoint.protocol());
  // reuse_address is set before bind so a restart can bind again while old connections linger in
  // TIME_WAIT.
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() = default;

// Reports the bound port, which differs from options.port when that was 0 and the system chose
// one.
unsigned short HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::run() {
  if (impl_->options.handle_signals) {
    impl_->signals.add(SIGINT);
    impl_->signals.add(SIGTERM);
    impl_->signals.async_wait([this](const beast::error_code& error, int) {
      if (!error) stop();
    });
  }
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  std::vector<std::thread> helpers;
  // threads counts the calling thread too, with a minimum of one: threads = 4 starts three
  // helpers, all running the same io.
  for (std::size_t i = 1; i < std::max<std::size_t>(impl_->options.threads, 1); ++i)
    helpers.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : helpers) t.join();
}

void HttpServer::stop() {
  // Posted onto io so the acceptor and signal set are closed on a thread that runs io. io.stop
  // makes every run() call return, leaving detached sessions unfinished.
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->signals.cancel(ignored);
    impl_->io.stop();
  });
}

}  // namespace castwell_sim
