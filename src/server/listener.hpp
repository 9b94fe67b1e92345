#pragma once
// The listening socket and its connections. Event-loop threads (one per
// core with multi-threading, else one) accept, perform TLS handshakes and
// read whole requests, each phase with its own time-out (handshake, first
// byte and headers, body), so a slow or silent client costs a socket and a
// buffer, never a thread. GETs are answered on the loop; with
// multi-threading on, API requests go to a bounded pool of handler threads
// (requests wait when all are busy). Single-threaded, each connection is
// served completely before the next one is accepted. Made and run by
// start-up.
//
// Under abuse (multi-threading): one client address may hold only so many
// connections (loopback exempt when configured); when the slots are nearly
// full, the waiting connections that have sent least, oldest first, are
// closed so a new client is served; request bodies are admitted only while
// the request memory budget has room (see request_memory.hpp).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "api/operation_index.hpp"
#include "core/app_context.hpp"

namespace krl {

struct ListenerOptions {
    unsigned short port = 0;
    bool multi_threaded = false;
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds header_timeout{10'000};  // first byte and the whole request head
    std::chrono::milliseconds body_timeout{30'000};    // the rest of the body
    std::chrono::milliseconds write_timeout{30'000};
    std::size_t max_connections = 4096;   // open at once; more wait in the backlog
    std::size_t max_connections_per_address = 64;  // 0: no per-address limit
    bool exempt_loopback = true;          // loopback clients skip the per-address limits
    std::size_t handler_threads = 32;     // API requests served at once
    std::size_t io_threads = 0;           // event loops with multi-threading; 0: one per core, at most 4
    std::size_t header_limit = 64 * 1024;
    std::size_t body_limit = 8 * 1024 * 1024;
    std::size_t request_memory = 256 * 1024 * 1024;             // bodies and parsed JSON held at once
                                                                 // (configured default: default_request_memory())
    std::size_t request_memory_per_address = 64 * 1024 * 1024;  // bodies of one address; 0: no share
    int backlog = 4096;
};

// The request memory budget when none is configured: an eighth of the
// machine's physical memory, at least 256 MiB and at most 1 GiB (a body is
// admitted with four times its size, so 1 GiB holds about 200 photo-sized
// requests at once).
std::size_t default_request_memory();

class IniConfig;
// The limits above from the optional [Limits] section of the configuration
// (defaults for keys it lacks); throws ConfigError for a malformed value.
ListenerOptions listener_options(const IniConfig& config);

class Listener {
public:
    // Binds and listens on all IPv4 interfaces; throws on failure.
    Listener(const AppContext& app, const OperationIndex& operations, ListenerOptions options);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Wraps every accepted connection in TLS with this certificate chain and
    // key (PEM files); throws with the TLS layer's description on failure.
    void enable_tls(const std::string& cert_file, const std::string& key_file);

    unsigned short port() const;
    // Serves until stop(); runs on the calling thread.
    void run();
    // Thread-safe; makes run() return.
    void stop();

    struct Impl;  // the event loop and its connections (listener.cpp)

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace krl
