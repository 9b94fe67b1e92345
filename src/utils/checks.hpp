#pragma once
// Shared syntax checks. Each answers pass or fail.
#include <string_view>

#include <boost/json/value.hpp>

namespace krl {

// Groups of four standard-alphabet characters, padding only in the last
// group; one trailing line feed is allowed; empty text passes.
bool is_base64(std::string_view text);
// WrongTypeError when the value is not text.
bool is_base64(const boost::json::value& value);

// A whole number in base 16: surrounding white space, optional sign,
// optional 0x/0X prefix, hex digits with single underscores between digits
// or right after the prefix. Never raises; a value that is not text is false.
bool is_hex(std::string_view text);
bool is_hex(const boost::json::value& value);

// local-part "@" domain of dot-separated labels.
bool is_email(std::string_view text);
// 8-4-4-4-12 hexadecimal digits joined by hyphens.
bool is_uuid(std::string_view text);
// Absolute http(s) URL: host name or IP address, optional port and path.
bool is_url(std::string_view text);

}  // namespace krl
