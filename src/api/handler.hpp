#pragma once
// The single entry of the API: checks the event, the caller's session token
// and permission, creates the per-request Castwell clients and runs the one
// operation the body names. Every failure leaves as a BrenwickKRLError whose
// message starts with a category prefix. Called by the HTTP layer only.
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "api/operation_index.hpp"
#include "core/app_context.hpp"

namespace krl {

// `context` is accepted and ignored (the HTTP layer passes null). The event
// is taken by value: its body becomes the row's own (rows may add defaults).
//
// Operations whose replies hold many megabytes (the list of every stored
// visitor request with its photo) run at most kLargeRepliesAtOnce at once;
// beyond that the call fails at once with "ServiceUnavailable: Server busy
// ...", so many clients asking at the same time cannot exhaust the memory.
// With `reply_hold`, the caller receives the call's share of that limit and
// keeps it until the reply has been written.
RowResult handler(boost::json::value event, const boost::json::value& context, const AppContext& app,
                  const OperationIndex& operations, std::shared_ptr<void>* reply_hold = nullptr);

inline constexpr std::size_t kLargeRepliesAtOnce = 4;

// handler() in two steps, so that the caller chooses where the row runs.
// prepare_call() checks the event, the session token and the permission: no
// outside calls, no waiting. Then either run() does the rest as handler()
// would, or, for a row that offers its Castwell read, the caller makes that
// read itself and hands its outcome to finish_read(). Every failure leaves as
// a BrenwickKRLError, exactly as from handler().
class PreparedCall {
public:
    struct State;
    explicit PreparedCall(std::unique_ptr<State> state);
    ~PreparedCall();
    PreparedCall(PreparedCall&&) noexcept;
    PreparedCall& operator=(PreparedCall&&) noexcept;

    // The row's Castwell read; null when the row offers none (then run()).
    const CastwellRead* read();
    RowResult run(std::shared_ptr<void>* reply_hold = nullptr);
    // The row's result from the read's answer, or the failure it ended in
    // (then `response` is not looked at).
    RowResult finish_read(const HttpResponse& response, std::exception_ptr failure);

private:
    std::unique_ptr<State> state_;
};

PreparedCall prepare_call(boost::json::value event, const AppContext& app, const OperationIndex& operations);

// The BrenwickKRLError message for a failure: its category prefix and text.
std::string classify(const std::exception_ptr& failure);

// The index of every operation the system serves, in match order.
OperationIndex build_operation_index();

}  // namespace krl
