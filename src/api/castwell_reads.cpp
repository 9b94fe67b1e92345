/*
 * Hands the single Castwell GET of a prepared call to an asynchronous HTTP client, then turns the
 * answer into the call's row result and passes it to the caller's callback.
 */
#include "api/castwell_reads.hpp"

#include <stdexcept>
#include <utility>

#include "Castwell/async_http_client.hpp"

namespace krl {

CastwellReads::CastwellReads(boost::asio::io_context& ioc, const AppContext& app)
    : client_(std::make_unique<AsyncHttpClient>(ioc, HttpClientOptions::from_config(app))) {}

CastwellReads::~CastwellReads() = default;

void CastwellReads::make(std::shared_ptr<PreparedCall> call, Done done) {
    const CastwellRead* read = call->read();
    // Only calls whose row offers a read may come here; other calls go through PreparedCall::run.
    if (!read) throw std::logic_error("CastwellReads::make for a call without a read");
    client_->get(read->url, read->auth,
                 [call, done = std::move(done)](HttpResponse response, std::exception_ptr failure) {
                     RowResult result;
                     try {
                         // Whatever finish_read throws is passed to done as the failure, so done
                         // runs once, with either a result or an exception.
                         result = call->finish_read(response, failure);
                     } catch (...) {
                         return done(std::nullopt, std::current_exception());
                     }
                     done(std::move(result), nullptr);
                 });
}

}  // namespace krl
