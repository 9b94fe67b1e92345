/*
 * Validates the two create-request date-times and rewrites them into one extended form.
 * extended_datetime checks the date with read_digits and days_in_month, reads the time and
 * optional offset with read_clock, then prints the result, appending format_offset's text when an
 * offset was given. create_datetime first turns ".000Z" into "+00:00" and throws InvalidInputError
 * with the tried text on rejection; create_datetime_for_body turns every "+00:00" of that output
 * into "Z".
 */
#include "Castwell/create_datetime.hpp"

#include <cstdio>
#include <cstdint>

#include "errors/errors.hpp"
#include "utils/json_text.hpp"

namespace krl {

namespace {

// Copies the text between matches and `to` in place of each match; the search resumes after the
// match, so matches never overlap and inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, start)) {
        out.append(text.substr(start, hit - start));
        out.append(to);
        start = hit + from.size();
    }
    out.append(text.substr(start));
    return out;
}

// Exactly `count` ASCII digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    // Fails on short text before reading any character; `out` may hold a partial value when a
    // non-digit stops the read.
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

struct ClockTime {
    int hour = 0, minute = 0, second = 0, micro = 0;
};

// hh | hh:mm | hh:mm:ss | hh:mm:ss.fff | hh:mm:ss.ffffff, nothing else.
// `fraction3` says whether a 3-digit fraction is allowed (not in offsets).
bool read_clock(std::string_view text, bool fraction3, ClockTime& t) {
    const auto n = text.size();
    // The length alone picks the form: 2, 5, 8, 12 or 15 characters; any other length, or 12 when
    // `fraction3` is false, fails. Ranges are left to the caller.
    if (n != 2 && n != 5 && n != 8 && !(n == 12 && fraction3) && n != 15) return false;
    if (!read_digits(text, 0, 2, t.hour)) return false;
    if (n >= 5 && (text[2] != ':' || !read_digits(text, 3, 2, t.minute))) return false;
    if (n >= 8 && (text[5] != ':' || !read_digits(text, 6, 2, t.second))) return false;
    if (n >= 12) {
        if (text[8] != '.' || !read_digits(text, 9, n - 9, t.micro)) return false;
        // A 3-digit fraction is milliseconds: "10:20:30.123" reads 123 and stores 123000
        // microseconds.
        if (n == 12) t.micro *= 1000;
    }
    return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Only reached after month is known to lie in 1..12, because the check before it stops first,
    // so the index stays inside kDays.
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Byte length of the UTF-8 character that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF0) == 0xF0) return 4;
    return 2;
}

std::string format_offset(std::int64_t offset_us) {
    char sign = '+';
    if (offset_us < 0) {
        sign = '-';
        offset_us = -offset_us;
    }
    // Works on the magnitude with the sign printed in front: -5400000000 us gives total_s 5400,
    // hours 1, minutes 30, seconds 0 and prints "-01:30"; 3661500000 us prints "+01:01:01.500000".
    const auto micro = static_cast<int>(offset_us % 1000000);
    const auto total_s = offset_us / 1000000;
    const auto hours = static_cast<int>(total_s / 3600);
    const auto minutes = static_cast<int>(total_s / 60 % 60);
    const auto seconds = static_cast<int>(total_s % 60);
    char buffer[48];
    int used = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, hours, minutes);
    if (seconds != 0 || micro != 0)
        used += std::snprintf(buffer + used, sizeof buffer - used, ":%02d", seconds);
    if (micro != 0) std::snprintf(buffer + used, sizeof buffer - used, ".%06d", micro);
    return buffer;
}

}  // namespace

std::optional<std::string> extended_datetime(std::string_view text) {
    int year = 0, month = 0, day = 0;
    if (text.size() < 10 || !read_digits(text, 0, 4, year) || text[4] != '-' ||
        !read_digits(text, 5, 2, month) || text[7] != '-' || !read_digits(text, 8, 2, day))
        return std::nullopt;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return std::nullopt;

    ClockTime time;
    std::optional<std::int64_t> offset_us;
    if (text.size() > 10) {
        // Skips the one separator character whatever its byte length: "T" starts the time at 11, a
        // two-byte character at 12; a text cut inside that character fails.
        const auto start = 10 + utf8_length(static_cast<unsigned char>(text[10]));
        if (start > text.size()) return std::nullopt;
        auto rest = text.substr(start);
        const auto sign_pos = rest.find_first_of("+-");
        // Without a sign the whole rest is the time; an empty rest, when the text ends at the
        // separator, has length 0 and fails.
        if (!read_clock(rest.substr(0, sign_pos), true, time)) return std::nullopt;
        if (time.hour > 23 || time.minute > 59 || time.second > 59) return std::nullopt;
        if (sign_pos != std::string_view::npos) {
            ClockTime off;
            auto off_text = rest.substr(sign_pos + 1);
            // An offset has no 3-digit fraction and never hours alone.
            if (off_text.size() < 5 || !read_clock(off_text, false, off)) return std::nullopt;
            // Offset fields are not range-checked one by one; only the total
            // must stay below 24 hours.
            std::int64_t us = (off.hour * 3600LL + off.minute * 60LL + off.second) * 1000000LL + off.micro;
            // An offset of exactly 24:00 equals the limit and fails; 23:59:59.999999 passes.
            if (us >= 24LL * 3600 * 1000000) return std::nullopt;
            offset_us = rest[sign_pos] == '-' ? -us : us;
        }
    }

    char buffer[64];
    int used = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day,
                             time.hour, time.minute, time.second);
    // snprintf's count places the fraction right after the seconds; a zero fraction is left off.
    if (time.micro != 0) std::snprintf(buffer + used, sizeof buffer - used, ".%06d", time.micro);
    std::string out = buffer;
    if (offset_us) out += format_offset(*offset_us);
    return out;
}

std::string create_datetime(const boost::json::value& value, std::string_view field) {
    std::string tried;
    if (value.is_string()) {
        const auto& s = value.get_string();
        // Only the replaced text is parsed and quoted in the error, so a failing text ending in
        // ".000Z" is reported ending in "+00:00".
        tried = replace_all(std::string_view(s.data(), s.size()), ".000Z", "+00:00");
        if (auto out = extended_datetime(tried)) return *out;
    } else {
        // A value that is not text always fails and is reported as its JSON text.
        tried = to_json_text(value);
    }
    throw InvalidInputError(std::string(field) + " Format(" + tried + ")");
}

std::string create_datetime_for_body(std::string_view extended) {
    return replace_all(extended, "+00:00", "Z");
}

}  // namespace krl
