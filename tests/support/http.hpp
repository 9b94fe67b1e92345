#pragma once
// A small HTTP client for tests: raw bytes over a socket (to send malformed
// requests and see exactly what comes back) and HTTPS through libcurl.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace krl::test {

struct TestReply {
    int status = 0;  // 0: the connection closed without a status line
    std::string version;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;
    // Value of a header (name compared without regard to case), "" if absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    boost::json::value json() const;
};

// A JSON text value as std::string; any other value as its JSON text.
inline std::string text(const boost::json::value& value) {
    return value.is_string() ? std::string(value.get_string()) : boost::json::serialize(value);
}

TestReply parse_reply(const std::string& raw);
// Sends `bytes` to 127.0.0.1:port and reads until the server closes.
TestReply raw_request(int port, const std::string& bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
TestReply http_get(int port, const std::string& target);
TestReply http_post(int port, const std::string& target, const std::string& body);
TestReply api_post(int port, const boost::json::value& body);
// Through TLS (the server's certificate is not verified).
TestReply https_request(int port, const std::string& method, const std::string& target,
                        const std::string& body = "");

}  // namespace krl::test
