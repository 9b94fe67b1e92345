#pragma once
// The two ways a read (GET) reaches the Castwell server: the blocking client
// on the calling thread, and the event-loop client on an io_context run here
// until the read ends. Tests run their cases through both.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "Castwell/async_http_client.hpp"
#include "Castwell/http_client.hpp"

namespace krl::test {

// One read on `client`, whose loop `ioc` is run until the read has ended;
// the failure is rethrown, as HttpClient::request throws it.
inline HttpResponse loop_get(AsyncHttpClient& client, boost::asio::io_context& ioc, const std::string& url,
                             const BearerAuth& auth) {
    std::optional<HttpResponse> answer;
    std::exception_ptr failure;
    bool ended = false;
    client.get(url, auth, [&](HttpResponse response, std::exception_ptr error) {
        answer = std::move(response);
        failure = error;
        ended = true;
    });
    while (!ended) ioc.run_one();
    if (failure) std::rethrow_exception(failure);
    return *answer;
}

struct ReadPath {
    const char* name;
    std::function<HttpResponse(const HttpClientOptions&, const std::string& url, const BearerAuth& auth)> get;
};

inline const ReadPath kReadPaths[] = {
    {"blocking",
     [](const HttpClientOptions& options, const std::string& url, const BearerAuth& auth) {
         return HttpClient(options).request("GET", url, std::nullopt, &auth);
     }},
    {"event loop",
     [](const HttpClientOptions& options, const std::string& url, const BearerAuth& auth) {
         boost::asio::io_context ioc;
         AsyncHttpClient client(ioc, options);
         return loop_get(client, ioc, url, auth);
     }},
};

}  // namespace krl::test
