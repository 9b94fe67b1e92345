#pragma once
// The query of a request target as a map from each name to the list of its
// values, in order of appearance.
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace krl {

// Pairs are split at "&", each at its first "="; "+" is a space and
// percent-escapes are decoded as UTF-8 (ill-formed bytes become U+FFFD).
// A pair without "=" or with an empty value is dropped. Each name maps to an
// array of strings. Never fails.
boost::json::object parse_query_string(std::string_view query);

// Percent-decoding as used above: "+" → space, "%XX" → byte (an incomplete or
// non-hex escape stays as written), then UTF-8 with replacement.
std::string decode_query_component(std::string_view text);

}  // namespace krl
