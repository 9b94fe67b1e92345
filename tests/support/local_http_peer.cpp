/*
 * Serves scripted HTTP on a loopback port for tests. The constructor binds and listens, then a
 * jthread runs run(), which polls the listening socket in 20 ms slices and hands each accepted
 * connection, wrapped in a PeerConnection, to the stored script. The scripts built by answer,
 * answers, silent and routes parse one request with read_request, record it under the peer's
 * mutex, and then either send reply_text or hold the line. Each PeerConnection gets the thread's
 * stop token, which is what ends read_request and hold so the destructor can join.
 */
#include "local_http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace krl::test {
namespace {

// Poll interval for every wait here; it bounds how long run, read_request and hold take to notice
// a stop request.
constexpr std::chrono::milliseconds kSlice{20};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A loopback socket bound to a free port; listening when `listen_now`.
int bound_socket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t size = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// A status not listed still gets a well-formed status line, e.g. 500 becomes "HTTP/1.1 500
// Status".
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 422: return "Unprocessable Entity";
        default: return "Status";
    }
}

}  // namespace

// Both names are lowercased before comparing, so "content-type" finds "Content-Type"; the first
// match in arrival order wins.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

// poll also reports readiness on hang-up or error, and the caller's next recv then returns 0 or -1
// and ends the read.
bool PeerConnection::wait_readable(std::chrono::milliseconds slice) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(slice.count())) > 0;
}

// Accumulates bytes until the blank line, takes the body length from Content-Length (0 when
// absent) and waits for that many body bytes; any extra bytes are dropped. Example: "POST /t
// HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" has header_end 35, wanted 5, and completes once
// 35+4+5 = 44 bytes are in.
std::optional<ReceivedRequest> PeerConnection::read_request() {
    std::string data;
    std::size_t header_end = std::string::npos;
    std::size_t wanted = 0;
    char buffer[4096];
    while (!stopping()) {
        if (!wait_readable(kSlice)) continue;
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return std::nullopt;
        data.append(buffer, static_cast<std::size_t>(got));
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            // The lowercased copy is used only for this search; recorded names keep their case.
            // Including the leading CRLF means only a header at the start of a line matches, and
            // 17 is the length of "\r\ncontent-length:"; std::stoul skips the spaces after the
            // colon.
            const std::string head = lower(data.substr(0, header_end));
            const auto at = head.find("\r\ncontent-length:");
            wanted = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
        }
        if (data.size() < header_end + 4 + wanted) continue;

        ReceivedRequest request;
        std::size_t line_end = data.find("\r\n");
        request.request_line = data.substr(0, line_end);
        // The target lies between the first and the last space, so the version after the last
        // space is cut off.
        const auto sp1 = request.request_line.find(' ');
        const auto sp2 = request.request_line.rfind(' ');
        request.method = request.request_line.substr(0, sp1);
        request.target = request.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        while (pos < header_end) {
            const std::size_t end = data.find("\r\n", pos);
            const std::string line = data.substr(pos, std::min(end, header_end) - pos);
            const auto colon = line.find(':');
            std::string value = line.substr(colon + 1);
            // Only leading spaces are trimmed; trailing spaces or tabs stay in the value.
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
            pos = std::min(end, header_end) + 2;
        }
        request.body = data.substr(header_end + 4, wanted);
        return request;
    }
    return std::nullopt;
}

void PeerConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a write to a closed client from raising SIGPIPE in the test process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the client went away; the test sees it on its side
        sent += static_cast<std::size_t>(n);
    }
}

// Reads and discards whatever arrives, so the connection stays open without a reply until the
// client closes or the peer stops.
void PeerConnection::hold() {
    char buffer[256];
    while (!stopping()) {
        if (!wait_readable(kSlice)) continue;
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
    }
}

LocalHttpPeer::LocalHttpPeer(Script script, Serving serving) : script_(std::move(script)), serving_(serving) {
    listen_fd_ = bound_socket(port_);
    if (::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
    }
    // Started last, since run uses port_ and listen_fd_ from its first step.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LocalHttpPeer::~LocalHttpPeer() {
    // Stop and join come before closing the listening socket, so run never polls a closed
    // descriptor.
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

void LocalHttpPeer::run(std::stop_token stop) {
    std::vector<std::thread> workers;  // concurrent connections; they end when `stop` is requested
    while (!stop.stop_requested()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lock(mutex_);
            // Counted at accept, before anything is read, so connections() includes clients that
            // send nothing.
            ++connections_;
        }
        auto serve = [this, fd, stop] {
            PeerConnection connection(fd, stop);
            script_(connection, *this);
            ::close(fd);
        };
        // With one_after_another the script runs on this thread, so further connections wait in
        // the backlog of 16 until it returns.
        if (serving_ == Serving::concurrently)
            workers.emplace_back(serve);
        else
            serve();
    }
    for (auto& worker : workers) worker.join();
}

// Returns a copy under the lock, since worker threads may record while a test reads.
std::vector<ReceivedRequest> LocalHttpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LocalHttpPeer::record(ReceivedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

std::size_t LocalHttpPeer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

// Example: reply_text(404, "{}") gives "HTTP/1.1 404 Not Found\r\nContent-Type:
// application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}".
std::string LocalHttpPeer::reply_text(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

LocalHttpPeer::Script LocalHttpPeer::answer(int status, std::string body) {
    return answers({{status, std::move(body)}});
}

LocalHttpPeer::Script LocalHttpPeer::answers(std::vector<std::pair<int, std::string>> replies) {
    // The mutable lambda lives in script_, so `next` counts requests across connections, one per
    // connection. With replies {(500,"a"),(200,"b")} the first request gets 500 and every later
    // one 200, as min clamps the index to the last reply.
    return [replies = std::move(replies), next = std::size_t{0}](PeerConnection& c, LocalHttpPeer& peer) mutable {
        auto request = c.read_request();
        // A client that leaves before a full request gets nothing and does not advance `next`.
        if (!request) return;
        peer.record(std::move(*request));
        const auto& [status, body] = replies[std::min(next++, replies.size() - 1)];
        c.send(reply_text(status, body));
    };
}

LocalHttpPeer::Script LocalHttpPeer::silent() {
    return [](PeerConnection& c, LocalHttpPeer& peer) {
        if (auto request = c.read_request()) peer.record(std::move(*request));
        c.hold();
    };
}

LocalHttpPeer::Script LocalHttpPeer::routes(std::vector<Route> table) {
    return [table = std::move(table)](PeerConnection& c, LocalHttpPeer& peer) {
        auto request = c.read_request();
        if (!request) return;
        // Records a copy so the request stays available to the responder.
        peer.record(*request);
        for (const auto& route : table) {
            // rfind at position 0 is a starts-with test; routes are tried in table order, so a
            // short prefix listed first shadows longer ones.
            if (request->method == route.method && request->target.rfind(route.target_prefix, 0) == 0) {
                route.respond(c, *request);
                return;
            }
        }
        c.send(reply_text(404, R"({"error": "no route"})"));
    };
}

// The socket is closed without ever listening, so a connection to that port is refused unless
// something else binds it meanwhile.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    ::close(bound_socket(port));
    return port;
}

}  // namespace krl::test
