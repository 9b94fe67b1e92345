/*
 * Splits a query into name/value pairs and decodes each side. decode_query_component turns "+" and
 * valid %XX escapes into bytes, then hands the bytes to utf8::sanitize so every result is
 * well-formed UTF-8. parse_query_string collects the decoded values under their decoded names as
 * arrays in order of appearance.
 */
#include "utils/query_string.hpp"

#include <string>

#include <boost/json/array.hpp>

#include "utils/utf8.hpp"

namespace krl {

namespace {

// Returns -1 for any non-hex character, so callers can test both digits with ">= 0".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decode_query_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // For example "%41" gives 4 * 16 + 1 = 65, the byte 'A'.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // A decoded byte such as "%FF" is not UTF-8 on its own and comes out as U+FFFD.
    return utf8::sanitize(bytes);
}

boost::json::object parse_query_string(std::string_view query) {
    boost::json::object result;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // With no "&" left the rest becomes empty, which ends the loop after this pair.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);

        const std::size_t eq = pair.find('=');
        // "a=" and "a" are dropped, but "=x" is kept under an empty name.
        if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
        const std::string name = decode_query_component(pair.substr(0, eq));
        // The first use of a name inserts null, which the next line turns into an array; "a=1&a=2"
        // gives {"a": ["1", "2"]}.
        auto& values = result[name];
        if (!values.is_array()) values.emplace_array();
        values.get_array().emplace_back(decode_query_component(pair.substr(eq + 1)));
    }
    return result;
}

}  // namespace krl
