#pragma once
// Building blocks of the OData query texts sent to the Castwell server: the
// string literal that carries caller text, the whole-number test for paging
// values, the UTC-midnight date-time and the wire form of a query URL.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace krl {

// 'text' with each single quote doubled, then every byte other than the
// RFC 3986 unreserved characters written as %XX (upper-case hex). The
// enclosing quotes stay as they are, so caller text can never end the literal
// or add a query option.
std::string odata_string_literal(std::string_view text);

// A JSON number with an integral value, or a text of ASCII decimal digits with
// an optional leading "-", written in plain decimal ("007" -> "7"). Anything
// else raises InvalidInputError "<name> must be a whole number".
std::string whole_number_text(const boost::json::value& value, std::string_view name);

// "YYYY-MM-DDT00:00:00Z" for the UTC day that holds `now`.
std::string odata_utc_midnight(std::chrono::system_clock::time_point now);

// The URL as it goes on the wire: each space becomes "%20", nothing else changes.
std::string odata_wire_url(std::string_view url);

}  // namespace krl
