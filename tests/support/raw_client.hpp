#pragma once
// A raw client socket for tests that play misbehaving clients: it connects
// from a chosen loopback address, sends exactly the bytes given and reads
// what comes back. Closed with the object.
#include <chrono>
#include <string>

#include "support/http.hpp"

namespace krl::test {

class RawClient {
public:
    // `source` picks the loopback address the connection comes from
    // (127.0.0.x), so a test can play several clients; `receive_buffer`
    // (bytes, 0: the system's) makes a small window for slow readers.
    explicit RawClient(int port, const char* source = "127.0.0.1", int receive_buffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& bytes) const;
    // Everything until the server closes, or what came within `timeout`;
    // `pause` between reads makes a slow reader.
    TestReply read_reply(std::chrono::milliseconds timeout, std::chrono::milliseconds pause = {}) const;
    // True when the server closed (or reset) the connection within `timeout`.
    bool closed_within(std::chrono::milliseconds timeout) const;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The head of a POST /api with this Content-Length.
std::string post_head(std::size_t length);

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
long resident_kib(int pid);

}  // namespace krl::test
