#pragma once
// Reading a request body's fields: presence and text checks shared by the
// modules and the dispatcher's rows. Failures are the error kinds.
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "errors/errors.hpp"

namespace krl {

// Row convention: a required body field is tested for presence only (null
// passes); a missing one raises InvalidInputError with the row's message.
inline const boost::json::value& require_field(const boost::json::object& body, std::string_view key,
                                               const std::string& message) {
    const auto* found = body.if_contains(key);
    if (!found) throw InvalidInputError(message);
    return *found;
}

// A field that must be text: WrongTypeError otherwise.
inline std::string text_field(const boost::json::value& value, std::string_view name) {
    if (!value.is_string())
        throw WrongTypeError(std::string(name) + " must be a string");
    return std::string(value.get_string());
}

}  // namespace krl
