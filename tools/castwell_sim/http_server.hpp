#pragma once
// The stand-in's HTTP(S)/1.1 listener: keep-alive connections served concurrently on a small
// thread pool, every request handed to the SimRouter. All socket code lives in http_server.cpp.

#include <cstddef>
#include <memory>
#include <string>

#include "sim_router.hpp"

namespace castwell_sim {

struct ServerOptions {
  std::string bind_address = "127.0.0.1";
  unsigned short port = 0;  // 0: any free port
  std::string cert_file;    // both set: serve HTTPS
  std::string key_file;
  std::size_t threads = 4;
  bool handle_signals = false;  // stop on SIGINT/SIGTERM
};

class HttpServer {
 public:
  // Binds and listens at once, so port() is known before run(); throws on failure.
  HttpServer(const ServerOptions& options, SimRouter& router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  unsigned short port() const;
  // Serves until stop() or, with handle_signals, SIGINT/SIGTERM.
  void run();
  // Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace castwell_sim
