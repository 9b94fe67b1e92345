#pragma once
// Turns an API request into the dispatcher's event record.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace krl {

// {"context": {"resource-path": path}, "params": {"querystring": {...}},
//  "body-json": parsed body}. Without a body "body-json" is left out.
// Throws InvalidInputError when the body is not UTF-8 or not JSON.
boost::json::value build_event(std::string_view uri, const std::optional<std::string_view>& body);

// A copy of a JSON value with every member "password" or "token" (at any
// depth) masked, for debug lines.
boost::json::value mask_secrets(const boost::json::value& value);

}  // namespace krl
