#pragma once
// The single entry of the API: checks the event, the caller's session token
// and permission, creates the per-request Castwell clients and runs the one
// operation the body names. Every failure leaves as a BrenwickKRLError whose
// message starts with a category prefix. Called by the HTTP layer only.
#include <exception>
#include <string>

#include <boost/json/value.hpp>

#include "api/operation_index.hpp"
#include "core/app_context.hpp"

namespace krl {

// `context` is accepted and ignored (the HTTP layer passes null). The event
// is taken by value: its body becomes the row's own (rows may add defaults).
RowResult handler(boost::json::value event, const boost::json::value& context, const AppContext& app,
                  const OperationIndex& operations);

// The BrenwickKRLError message for a failure: its category prefix and text.
std::string classify(const std::exception_ptr& failure);

// The index of every operation the system serves, in match order.
OperationIndex build_operation_index();

}  // namespace krl
