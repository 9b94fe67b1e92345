#pragma once
// Makes the Castwell reads that rows offer (see PreparedCall) on an event
// loop, so that waiting for the Castwell server holds no thread. One per loop.
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "api/handler.hpp"
#include "core/app_context.hpp"

namespace krl {

class AsyncHttpClient;

class CastwellReads {
public:
    // The row's result, or its failure as a BrenwickKRLError (as from handler()).
    using Done = std::function<void(RowResult result, std::exception_ptr failure)>;

    // Runs on `ioc` (one thread). ConfigError when the Castwell client
    // settings are bad.
    CastwellReads(boost::asio::io_context& ioc, const AppContext& app);
    ~CastwellReads();
    CastwellReads(const CastwellReads&) = delete;
    CastwellReads& operator=(const CastwellReads&) = delete;

    // Makes the read of `call` (whose read() is not null) and hands its
    // outcome to `done` on the loop's thread, never within make().
    void make(std::shared_ptr<PreparedCall> call, Done done);

private:
    std::unique_ptr<AsyncHttpClient> client_;
};

}  // namespace krl
