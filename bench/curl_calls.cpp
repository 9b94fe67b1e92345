// Times one kind of call on the Castwell stand-in with libcurl, made the way
// the visitor server's Castwell client makes it: one easy handle reused for
// every call, each call either on the connection kept from the call before
// or on a fresh connection (CURLOPT_FRESH_CONNECT, which the client uses for
// every call that changes something).
//
//   curl_calls --url URL --method GET|POST|PATCH|DELETE [--body JSON] [--bearer TOKEN]
//              --connection kept|fresh [--requests N] [--expect STATUS]
//
// Prints one JSON object: counts, requests/second, latency percentiles (ms)
// and the number of connections libcurl opened.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Prints the reason and the usage line to stderr, then ends the process with status 2. It is used
// for argument errors and also when curl_easy_init fails after curl_global_init.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "curl_calls: %s\nusage: curl_calls --url URL --method M [--body JSON] [--bearer TOKEN] "
                 "--connection kept|fresh [--requests N] [--expect STATUS]\n",
                 why);
    std::exit(2);
}

// Write callback that claims every byte it is handed (size * count), so libcurl reads the whole
// body and drops it; returning less would make libcurl end the transfer with a write error.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, method, body, bearer, connection;
    long requests = 1000;
    // 0 means any HTTP status counts as success; only a libcurl error fails a call.
    long expect = 0;
    bool has_body = false;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Every option takes a value, so an option given as the last argument is an error; the
        // value is consumed by ++i.
        if (i + 1 >= argc) usage(("no value for " + name).c_str());
        const char* value = argv[++i];
        if (name == "--url") url = value;
        else if (name == "--method") method = value;
        else if (name == "--body") body = value, has_body = true;
        else if (name == "--bearer") bearer = value;
        else if (name == "--connection") connection = value;
        else if (name == "--requests") requests = std::atol(value);
        else if (name == "--expect") expect = std::atol(value);
        else usage(("unknown option " + name).c_str());
    }
    if (url.empty() || method.empty()) usage("--url and --method are required");
    if (connection != "kept" && connection != "fresh") usage("--connection is kept or fresh");
    if (requests < 1) usage("--requests must be at least 1");

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* h = curl_easy_init();
    if (!h) usage("curl_easy_init failed");
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Accept: application/json");
    // An empty "Expect:" removes the header that libcurl adds for larger bodies, which avoids a
    // 100-continue round trip. An empty "Content-Type:" likewise removes that header when no
    // --body was given.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, has_body ? "Content-Type: application/json" : "Content-Type:");
    const std::string auth = "authorization: Bearer " + bearer;
    if (!bearer.empty()) headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Sends the path exactly as written, without libcurl collapsing "../" or "./" sequences.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "visitor-server");
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        // has_body is true even for an empty --body, so an empty body is still sent. PATCH and
        // POST always send one, and DELETE sends none unless --body is given. The size is set
        // explicitly so the length does not depend on strlen. body stays alive until main returns,
        // as CURLOPT_POSTFIELDS requires.
        if (has_body || method == "POST" || method == "PATCH") {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        }
    }
    // "fresh" makes every perform open a new connection. "kept" lets the reused handle take the
    // connection left from the previous call.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, connection == "fresh" ? 1L : 0L);

    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(requests));
    long failed = 0, connects = 0;
    const auto start = Clock::now();
    for (long i = 0; i < requests; ++i) {
        const auto t0 = Clock::now();
        const CURLcode code = curl_easy_perform(h);
        const auto t1 = Clock::now();
        long status = 0, opened = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // NUM_CONNECTS is the number of new connections the last transfer opened (0 when it reused
        // one), so the sum counts every connect.
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
        connects += opened;
        // Failed calls add no latency, and only the first failure is printed so a failing run does
        // not flood stderr.
        if (code != CURLE_OK || (expect != 0 && status != expect)) {
            if (failed++ == 0)
                std::fprintf(stderr, "curl_calls: %s, status %ld\n", curl_easy_strerror(code), status);
            continue;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // The elapsed time covers failed calls as well, while rps divides only the successful ones by
    // it.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    std::printf(
        "{\"ok\": %zu, \"failed\": %ld, \"connects\": %ld, \"rps\": %.1f, \"p50_ms\": %.3f, \"p90_ms\": %.3f, "
        "\"p99_ms\": %.3f, \"max_ms\": %.3f}\n",
        latencies.size(), failed, connects, static_cast<double>(latencies.size()) / seconds,
        percentile(latencies, 50), percentile(latencies, 90), percentile(latencies, 99),
        latencies.empty() ? 0.0 : latencies.back());
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    curl_global_cleanup();
    // Exits with 1 when any call failed, even if others succeeded.
    return failed == 0 ? 0 : 1;
}
