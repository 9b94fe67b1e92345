#pragma once
// Reads (GET) on the Castwell server driven by an event loop: many run at
// once on the loop's one thread, and none holds a thread while it waits.
// Options, time limits and failures are those of HttpClient::request (the
// same kinds, the same texts); connections are kept by the client (one per
// loop) and reused by later reads. DNS answers and TLS sessions are shared
// with the options' connection pool.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "Castwell/bearer_auth.hpp"
#include "Castwell/http_client.hpp"

namespace krl {

class AsyncHttpClient {
public:
    // The answer, or the failure it ended in (then the answer is empty).
    using Done = std::function<void(HttpResponse response, std::exception_ptr failure)>;

    // Reads running at once by default; later ones wait their turn (their
    // time limits start when they start), so the Castwell server sees a
    // bounded number of connections from each loop, all of them kept.
    static constexpr std::size_t kMaxRunning = 32;

    // Runs on `ioc`, which one thread runs and which outlives the client.
    AsyncHttpClient(boost::asio::io_context& ioc, HttpClientOptions options, std::size_t max_running = kMaxRunning);
    // Ends the reads still running or waiting; their callbacks are dropped uncalled.
    ~AsyncHttpClient();
    AsyncHttpClient(const AsyncHttpClient&) = delete;
    AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

    // Starts a GET of `url` (sent exactly as written) with the bearer `auth`.
    // `done` runs on the loop's thread when the read ends, never within get().
    // Call on the loop's thread.
    void get(const std::string& url, const BearerAuth& auth, Done done);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace krl
