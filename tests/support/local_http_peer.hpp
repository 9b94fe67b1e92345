#pragma once
// A scripted HTTP peer on a loopback port, for tests of outgoing HTTP calls:
// each accepted connection runs the script (read the request, answer, stay
// silent, dribble...). Requests are recorded exactly as received. The peer
// runs on its own thread and stops and joins when the object goes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace krl::test {

struct ReceivedRequest {
    std::string request_line;  // "POST /api/Token HTTP/1.1"
    std::string method;
    std::string target;        // exactly as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (any case), if any.
    std::optional<std::string> header(const std::string& name) const;
};

// One accepted connection, as the script sees it.
class PeerConnection {
public:
    PeerConnection(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}
    // Reads one request (headers and a Content-Length body); nullopt when the
    // client goes away first.
    std::optional<ReceivedRequest> read_request();
    void send(const std::string& bytes);
    // Blocks until the peer stops or the client closes.
    void hold();
    bool stopping() const { return stop_.stop_requested(); }
    // The raw socket, for scripts that speak TLS on it.
    int fd() const { return fd_; }

private:
    bool wait_readable(std::chrono::milliseconds slice);
    int fd_;
    std::stop_token stop_;
};

class LocalHttpPeer {
public:
    using Script = std::function<void(PeerConnection&, LocalHttpPeer&)>;
    // One connection after another, or each on a thread of its own (for a
    // client that keeps some connections open while it opens others; the
    // script must then be safe to run on several threads at once).
    enum class Serving { one_after_another, concurrently };

    // Runs `script` for each accepted connection.
    explicit LocalHttpPeer(Script script, Serving serving = Serving::one_after_another);
    ~LocalHttpPeer();
    LocalHttpPeer(const LocalHttpPeer&) = delete;
    LocalHttpPeer& operator=(const LocalHttpPeer&) = delete;

    // Answers every request with this status and body (application/json).
    static Script answer(int status, std::string body);
    // Answers the n-th request with the n-th reply (the last one repeats).
    static Script answers(std::vector<std::pair<int, std::string>> replies);
    // Accepts, reads the request and never answers.
    static Script silent();

    // Answers one request that has been read and recorded already.
    using Responder = std::function<void(PeerConnection&, const ReceivedRequest&)>;
    struct Route {
        std::string method;
        std::string target_prefix;  // matches every target that starts with it
        Responder respond;
    };
    // Reads and records each request, then hands it to the first route that
    // matches its method and target; a request that matches none gets a 404.
    static Script routes(std::vector<Route> table);

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<ReceivedRequest> requests() const;
    void record(ReceivedRequest request);
    std::size_t connections() const;

    // A full HTTP/1.1 reply with Content-Length and "Connection: close".
    static std::string reply_text(int status, const std::string& body);

private:
    void run(std::stop_token stop);

    Script script_;
    Serving serving_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::size_t connections_ = 0;
    std::jthread thread_;
};

// A loopback port with nothing listening on it (connections are refused).
std::uint16_t closed_port();

}  // namespace krl::test
