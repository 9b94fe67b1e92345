#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <thread>

namespace krl::test {

RawClient::RawClient(int port, const char* source, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect so the small window applies from the handshake on.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (std::string_view(source) != "127.0.0.1") {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        // Port 0 lets the kernel pick the source port; if bind fails the client stays unconnected.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

RawClient::~RawClient() { ::close(fd_); }

void RawClient::send(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

TestReply RawClient::read_reply(std::chrono::milliseconds timeout, std::chrono::milliseconds pause) const {
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // Each poll waits only for the remaining time, so the whole read ends by `timeout`;
        // partial data is still parsed.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        // Sleeping after each chunk lets the server's output back up behind a small receive
        // buffer.
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return parse_reply(raw);
}

bool RawClient::closed_within(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    // MSG_PEEK leaves pending data in place; 0 (orderly close) or -1 (reset) counts as closed,
    // readable data does not.
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

std::string post_head(std::size_t length) {
    return "POST /api HTTP/1.0\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // A line like "VmRSS:   1234 kB" gives 1234: std::stol skips the spaces and stops at "
        // kB".
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace krl::test
