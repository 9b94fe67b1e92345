/*
 * Minimal HTTP client for tests. raw_request writes the given bytes to a loopback TCP socket,
 * reads until the peer closes or a deadline passes, and hands the bytes to parse_reply, which
 * splits them into status line, headers and body. http_get, http_post and api_post build the
 * request text for raw_request. https_request goes through libcurl with certificate checks off,
 * passes curl's header lines to parse_reply and then sets the body separately.
 */
#include "support/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace krl::test {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

// Case-insensitive lookup returning the first matching header, or an empty string when none
// matches, so a header that is present but empty looks the same; has_header tells the two apart.
std::string TestReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return "";
}

bool TestReply::has_header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return true;
    return false;
}

// Parses on every call and throws if the body is not JSON.
boost::json::value TestReply::json() const { return boost::json::parse(body); }

TestReply parse_reply(const std::string& raw) {
    TestReply reply;
    reply.raw = raw;
    const auto head_end = raw.find("\r\n\r\n");
    // An empty or incomplete reply yields a default TestReply with only raw set.
    if (raw.empty() || head_end == std::string::npos) return reply;
    const std::string head = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    std::size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    const auto sp1 = status_line.find(' ');
    const auto sp2 = status_line.find(' ', sp1 + 1);
    reply.version = status_line.substr(0, sp1);
    reply.status = std::stoi(status_line.substr(sp1 + 1, sp2 - sp1 - 1));
    // A status line without a reason phrase, such as 'HTTP/1.1 200', gives an empty reason.
    reply.reason = sp2 == std::string::npos ? "" : status_line.substr(sp2 + 1);
    // Walks the header lines after the status line; a line without a colon is skipped.
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // Only leading spaces are removed from a value; trailing ones stay.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(line.substr(0, colon), value);
    }
    return reply;
}

TestReply raw_request(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; a failed send stops
        // sending, and the reply is still read.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[65536];
    // The timeout covers the whole read, not each recv. The loop ends when the peer closes, on an
    // error, or at the deadline, so a server that keeps the connection open costs the full
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_reply(raw);
}

TestReply http_get(int port, const std::string& target) {
    // HTTP/1.1 requires a Host header.
    return raw_request(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

TestReply http_post(int port, const std::string& target, const std::string& body) {
    return raw_request(port, "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TestReply api_post(int port, const boost::json::value& body) {
    return http_post(port, "/api", boost::json::serialize(body));
}

namespace {
// libcurl callback that appends each chunk to the string passed as user data; returning the full
// size tells curl to go on.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
}  // namespace

TestReply https_request(int port, const std::string& method, const std::string& target, const std::string& body) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    std::string raw;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + target;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    // The status line and header lines, including the final empty one, go into raw, so parse_reply
    // finds the end of the head; the body goes to response_body.
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &raw);
    std::string response_body;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response_body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 15L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl.get());
    curl_slist_free_all(headers);
    // An empty TestReply only when the transfer failed before any header arrived; otherwise the
    // parsed head is kept with whatever body came.
    if (rc != CURLE_OK && raw.empty()) return TestReply{};
    TestReply reply = parse_reply(raw);
    reply.body = response_body;
    return reply;
}

}  // namespace krl::test
