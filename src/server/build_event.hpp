#pragma once
// Turns an API request into the dispatcher's event record.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace krl {

// {"context": {"resource-path": path}, "params": {"querystring": {...}},
//  "body-json": parsed body}. Without a body "body-json" is left out.
// Throws InvalidInputError when the body is not UTF-8 or not JSON. The record
// lives in `storage` (see parse_json), so the parsed body moves into it.
boost::json::value build_event(std::string_view uri, const std::optional<std::string_view>& body,
                               boost::json::storage_ptr storage = {});

}  // namespace krl
