// Load client for the benchmarks: N worker threads, each sending one request
// per new TCP connection (connect, write, read the whole reply, close) to a
// loopback address. The latency of a request runs from the start of connect()
// to the last byte of the reply, so the cost of accepting is included.
//
//   loadclient --port P --request FILE [--host 127.0.0.1] [--concurrency N]
//              [--requests N] [--max-seconds S] [--timeout-ms MS] [--expect STATUS]
//
// Stops after --requests requests or --max-seconds, whichever comes first.
// Prints one JSON object: counts, requests/second, latency percentiles (ms),
// status codes and errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Defaults for every option; parse overwrites the ones given on the command line.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string request;
    int concurrency = 1;
    long requests = 1000;
    double max_seconds = 60;
    int timeout_ms = 5000;
    int expect = 200;
};

struct Result {
    std::vector<double> latencies_ms;  // successful requests only
    // Counts every parsed status, expected or not. errors is keyed by error text and also holds
    // "status N" entries for unexpected statuses.
    std::map<int, long> statuses;
    std::map<std::string, long> errors;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "loadclient: %s\nusage: loadclient --port P --request FILE [--host A] [--concurrency N] "
                 "[--requests N] [--max-seconds S] [--timeout-ms MS] [--expect STATUS]\n",
                 why);
    std::exit(2);
}

// Each option needs a value. Non-numeric text parses as 0, which the range checks then reject for
// port, concurrency and requests. The request file is read in binary, so its CRLF line ends go out
// byte for byte.
Options parse(int argc, char** argv) {
    Options o;
    std::string request_file;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) usage(("missing value after " + name).c_str());
        const std::string value = argv[++i];
        if (name == "--host") o.host = value;
        else if (name == "--port") o.port = std::atoi(value.c_str());
        else if (name == "--request") request_file = value;
        else if (name == "--concurrency") o.concurrency = std::atoi(value.c_str());
        else if (name == "--requests") o.requests = std::atol(value.c_str());
        else if (name == "--max-seconds") o.max_seconds = std::atof(value.c_str());
        else if (name == "--timeout-ms") o.timeout_ms = std::atoi(value.c_str());
        else if (name == "--expect") o.expect = std::atoi(value.c_str());
        else usage(("unknown option " + name).c_str());
    }
    if (o.port <= 0 || o.port > 65535) usage("--port is required (1-65535)");
    if (o.concurrency < 1 || o.concurrency > 1000) usage("--concurrency must be 1-1000");
    if (o.requests < 1 || o.requests > 10'000'000) usage("--requests must be 1-10000000");
    // Written as a negation so that a NaN from atof is rejected as well.
    if (!(o.max_seconds > 0) || o.max_seconds > 3600) usage("--max-seconds must be in (0, 3600]");
    if (o.host != "127.0.0.1") usage("only 127.0.0.1 is allowed");
    std::ifstream in(request_file, std::ios::binary);
    if (!in) usage("--request FILE cannot be read");
    // The whole file is the raw request, sent unchanged on every connection.
    o.request.assign(std::istreambuf_iterator<char>(in), {});
    if (o.request.empty()) usage("the request file is empty");
    return o;
}

// Clamped to 0 because poll with a negative timeout would wait forever. A passed deadline
// therefore makes the poll return at once as a time-out.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// True when poll reports any event on the socket, including an error or hang-up, which the
// following send, recv or getsockopt then reports. False on a time-out or a poll failure other
// than EINTR. EINTR retries with the remaining time recomputed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The reply is complete at end of stream, or once Content-Length bytes of
// body follow the header.
bool reply_complete(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = reply.substr(0, end);
    // Lower-cases a copy of the header so the field name matches in any case.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    // Searching with the leading CRLF matches only a header line, never the status line. 17 is the
    // length of "\r\ncontent-length:". For example, a header ending at offset 120 with length 50
    // is complete at 120 + 4 + 50 = 174 bytes. Without the field this returns false and the caller
    // reads until the peer closes.
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    const long length = std::atol(head.c_str() + at + 17);
    return reply.size() >= end + 4 + static_cast<std::size_t>(length);
}

// One request on a new connection; the error text is empty on success.
std::string one_request(const Options& o, const sockaddr_in& addr, int& status) {
    // A single deadline bounds connect, send and read together.
    const auto deadline = Clock::now() + std::chrono::milliseconds(o.timeout_ms);
    // Non-blocking, so every step can be bounded by poll against the deadline.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    // Closes the socket on every return path, the error returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect usually returns EINPROGRESS. The socket becoming writable ends the
    // wait, and SO_ERROR then gives the real outcome.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::string("connect: ") + std::strerror(errno);
        if (!wait_for(fd, POLLOUT, deadline)) return "connect: time-out";
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::string("connect: ") + std::strerror(err);
    }
    std::size_t sent = 0;
    while (sent < o.request.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which would end the process.
        const ssize_t n = ::send(fd, o.request.data() + sent, o.request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for(fd, POLLOUT, deadline)) return "send: time-out";
        } else {
            return std::string("send: ") + std::strerror(errno);
        }
    }
    std::string reply;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply_complete(reply)) break;
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!wait_for(fd, POLLIN, deadline)) return "read: time-out";
        } else {
            return std::string("read: ") + std::strerror(errno);
        }
    }
    // The status is the number after the first space, e.g. "HTTP/1.1 204 No Content" gives 204.
    if (reply.compare(0, 5, "HTTP/") != 0 || reply.find("\r\n\r\n") == std::string::npos) return "malformed reply";
    const auto space = reply.find(' ');
    status = std::atoi(reply.c_str() + space + 1);
    return "";
}

// Percentile by linear interpolation between neighbours. For example, with 10 samples p = 90 gives
// rank 8.1, so sorted[8] + 0.1 * (sorted[9] - sorted[8]). With 11 samples it gives exactly
// sorted[9]. An empty vector gives 0.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
    const auto lo = static_cast<std::size_t>(rank);
    const auto hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);

    // Shared claim counter. Each fetch_add takes a slot before the check, so across all workers at
    // most --requests requests start.
    std::atomic<long> issued{0};
    const auto start = Clock::now();
    // The deadline is checked only before a request starts, so a request already in flight may
    // finish after stop_at.
    const auto stop_at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.max_seconds));
    // One Result per worker, so the workers need no lock; the results are merged after the join.
    std::vector<Result> results(static_cast<std::size_t>(o.concurrency));
    std::vector<std::thread> workers;
    for (int w = 0; w < o.concurrency; ++w) {
        workers.emplace_back([&, w] {
            Result& r = results[static_cast<std::size_t>(w)];
            r.latencies_ms.reserve(static_cast<std::size_t>(o.requests / o.concurrency + 1));
            while (issued.fetch_add(1) < o.requests && Clock::now() < stop_at) {
                int status = 0;
                const auto t0 = Clock::now();
                const std::string error = one_request(o, addr, status);
                // Measured around the whole one_request, so socket creation and connect are
                // included.
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!error.empty()) {
                    ++r.errors[error];
                    continue;
                }
                ++r.statuses[status];
                // An unexpected status is counted under statuses and as an error, but its latency
                // is not recorded.
                if (status == o.expect) r.latencies_ms.push_back(ms);
                else ++r.errors["status " + std::to_string(status)];
            }
        });
    }
    for (auto& t : workers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    Result all;
    for (auto& r : results) {
        all.latencies_ms.insert(all.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
        for (auto& [k, v] : r.statuses) all.statuses[k] += v;
        for (auto& [k, v] : r.errors) all.errors[k] += v;
    }
    std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
    long failed = 0;
    // failed sums every error, including "status N" entries.
    for (auto& [k, v] : all.errors) failed += v;

    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(3);
    out << "{\"ok\": " << all.latencies_ms.size() << ", \"failed\": " << failed << ", \"seconds\": " << seconds
        << ", \"concurrency\": " << o.concurrency
        << ", \"rps\": " << static_cast<double>(all.latencies_ms.size()) / seconds
        << ", \"p50_ms\": " << percentile(all.latencies_ms, 50) << ", \"p90_ms\": " << percentile(all.latencies_ms, 90)
        << ", \"p99_ms\": " << percentile(all.latencies_ms, 99)
        << ", \"max_ms\": " << (all.latencies_ms.empty() ? 0.0 : all.latencies_ms.back()) << ", \"statuses\": {";
    const char* sep = "";
    for (auto& [k, v] : all.statuses) {
        out << sep << "\"" << k << "\": " << v;
        sep = ", ";
    }
    out << "}, \"errors\": {";
    sep = "";
    for (auto& [k, v] : all.errors) {
        out << sep << "\"" << k << "\": " << v;  // error texts hold no quotes or backslashes
        sep = ", ";
    }
    out << "}}\n";
    std::fputs(out.str().c_str(), stdout);
    // Exits with 1 only when no request succeeded.
    return all.latencies_ms.empty() ? 1 : 0;
}
