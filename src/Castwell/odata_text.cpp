/*
 * Builds the text pieces that go into OData queries for the Castwell server: a quoted string
 * literal with every byte outside the unreserved set percent-encoded, the plain decimal text of a
 * whole number taken from a JSON value, the UTC-midnight date-time of a given moment, and a URL
 * with its spaces encoded. The helpers in the anonymous namespace return an empty string to mean
 * "not a whole number", and whole_number_text turns that empty result into InvalidInputError.
 */
#include "Castwell/odata_text.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "errors/errors.hpp"
#include "utils/json_text.hpp"

namespace krl {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Only an optional leading minus followed by ASCII digits passes, and anything else yields the
// empty rejection; leading zeros are stripped, so "-007" gives "-7" and "-000" gives "0".
std::string digits_text(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) return {};
    for (char c : digits)
        if (c < '0' || c > '9') return {};
    auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";  // "-0" is zero too
    std::string out = negative ? "-" : "";
    out += digits.substr(first);
    return out;
}

// NaN, infinities and fractional values yield the empty rejection. The 400-byte buffer holds the
// longest "%.0f" text of a finite double, which is about 309 digits plus a sign.
std::string integral_double_text(double d) {
    if (!std::isfinite(d) || d != std::trunc(d)) return {};
    // Within the range of long long the cast is exact; beyond it "%.0f"
    // prints the double's exact integral value.
    if (std::fabs(d) < 9.0e18) return std::to_string(static_cast<long long>(d));
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", d);
    return buffer;
}

}  // namespace

std::string odata_string_literal(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "'";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // A quote is doubled first; both copies are then encoded as %27.
        int copies = (c == '\'') ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            if (is_unreserved(c)) {
                out += ch;
            } else {
                out += '%';
                // The high nibble goes first, then the low one, so a space (0x20) becomes "%20"
                // and one quote becomes "%27%27".
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
            }
        }
    }
    out += '\'';
    return out;
}

// Each JSON kind has its own path to a digit string, and an empty result from any of them raises
// the error. Other kinds are accepted only when exact_number_digits yields digits for them.
std::string whole_number_text(const boost::json::value& value, std::string_view name) {
    std::string out;
    switch (value.kind()) {
        case boost::json::kind::int64: out = std::to_string(value.get_int64()); break;
        case boost::json::kind::uint64: out = std::to_string(value.get_uint64()); break;
        case boost::json::kind::double_: out = integral_double_text(value.get_double()); break;
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            out = digits_text(std::string_view(s.data(), s.size()));
            break;
        }
        default:
            if (const auto digits = exact_number_digits(value)) out = *digits;
            break;
    }
    if (out.empty()) throw InvalidInputError(std::string(name) + " must be a whole number");
    return out;
}

std::string odata_utc_midnight(std::chrono::system_clock::time_point now) {
    // Flooring to whole days from the system_clock epoch gives the UTC calendar day, because that
    // clock counts from midnight UTC.
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT00:00:00Z", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return buffer;
}

std::string odata_wire_url(std::string_view url) {
    std::string out;
    out.reserve(url.size() + 32);
    for (char c : url) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

}  // namespace krl
