/*
 * Turns a Castwell cardholder record into the eight BadgeData texts and formats validity dates for
 * the badge. derive_badge_data reads the record through member, object_member, required_text and
 * optional_text. These throw BadgeError for what the badge cannot do without and fall back to
 * empty text for the rest. Dates go through badge_date_text, whose parser iso_to_badge_text checks
 * the ISO 8601 form and ranges before printing day, month, two-digit year, hour and minute.
 */
#include "badge/badge_data.hpp"

#include <cstdio>

#include <boost/json.hpp>

#include "badge/badge_error.hpp"
#include "errors/errors.hpp"
#include "utils/json_text.hpp"

namespace krl {

namespace json = boost::json;

namespace {

const json::value& member(const json::object& record, std::string_view key) {
    const json::value* found = record.if_contains(key);
    // A null member counts as missing, so {"cards": null} fails just like a record without cards.
    if (!found || found->is_null()) throw BadgeError("Cardholder record without " + std::string(key));
    return *found;
}

// Text of a member that may be null or missing (then empty).
std::string optional_text(const json::object& object, std::string_view key) {
    const json::value* found = object.if_contains(key);
    if (!found || found->is_null()) return "";
    if (found->is_string()) return std::string(found->get_string());
    // Non-text values keep their JSON text: the number 42 gives "42" and true gives "true".
    return to_json_text(*found);
}

std::string required_text(const json::object& record, std::string_view key) {
    const json::value& value = member(record, key);
    if (!value.is_string()) throw BadgeError("Cardholder " + std::string(key) + " is not text");
    return std::string(value.get_string());
}

const json::object& object_member(const json::object& record, std::string_view key) {
    const json::value& value = member(record, key);
    if (!value.is_object()) throw BadgeError("Cardholder " + std::string(key) + " is not an object");
    return value.get_object();
}

// Reads exactly `n` digits at text[pos].
bool digits(std::string_view text, std::size_t& pos, int n, int& out) {
    // pos advances past each digit read, even when a later one fails. out builds left to right, so
    // "07" gives 7.
    out = 0;
    for (int i = 0; i < n; ++i, ++pos) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
        out = out * 10 + (text[pos] - '0');
    }
    return true;
}

// A year divisible by 100 is leap only when it is also divisible by 400.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YYYY-MM-DD, then optionally "T" or " " and hh[:mm[:ss[.fraction]]], then
// optionally "Z" or +/-hh[[:]mm].
std::optional<std::string> iso_to_badge_text(std::string_view t) {
    std::size_t p = 0;
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (!digits(t, p, 4, year) || p >= t.size() || t[p++] != '-' || !digits(t, p, 2, month) || p >= t.size() ||
        t[p++] != '-' || !digits(t, p, 2, day))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February takes day 29 only in a leap year. The month is range-checked first, so kDays is
    // never indexed out of range.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0))
        return std::nullopt;
    if (p < t.size()) {
        if (t[p] != 'T' && t[p] != ' ') return std::nullopt;
        ++p;
        if (!digits(t, p, 2, hour)) return std::nullopt;
        if (p < t.size() && t[p] == ':') {
            ++p;
            if (!digits(t, p, 2, minute)) return std::nullopt;
            if (p < t.size() && t[p] == ':') {
                ++p;
                if (!digits(t, p, 2, second)) return std::nullopt;
                if (p < t.size() && (t[p] == '.' || t[p] == ',')) {
                    ++p;
                    const std::size_t start = p;
                    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
                    if (p == start) return std::nullopt;
                }
            }
        }
        // Minute and second stay 0 when absent, so "T23" passes these checks and prints as 23:00.
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (p < t.size()) {
            if (t[p] == 'Z' || t[p] == 'z') {
                ++p;
            } else if (t[p] == '+' || t[p] == '-') {
                ++p;
                int oh, om = 0;
                if (!digits(t, p, 2, oh)) return std::nullopt;
                // After the offset hour, "+01", "+0100" and "+01:00" are all accepted; a colon
                // must be followed by two digits.
                if (p < t.size()) {
                    if (t[p] == ':') ++p;
                    if (!digits(t, p, 2, om)) return std::nullopt;
                }
                // The offset is only validated; the time is printed as written, not converted.
                if (oh > 23 || om > 59) return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        if (p != t.size()) return std::nullopt;
    }
    char text[32];
    // year % 100 keeps the last two digits zero-padded, so a year ending in 05 prints "05".
    std::snprintf(text, sizeof text, "%02d-%02d-%02d %02d:%02d", day, month, year % 100, hour, minute);
    return std::string(text);
}

}  // namespace

std::string badge_date_text(const json::value& value) {
    if (value.is_null()) return "-";
    if (!value.is_string()) throw InvalidInputError("Date is not ISO 8601 text: " + to_json_text(value));
    const std::string_view text = value.get_string();
    // Empty text, like null, means no date and prints "-".
    if (text.empty()) return "-";
    auto formatted = iso_to_badge_text(text);
    if (!formatted) throw InvalidInputError("Date is not ISO 8601: " + std::string(text));
    return *formatted;
}

std::optional<BadgeData> derive_badge_data(const json::value& record, const std::string& default_photo) {
    if (record.is_null()) return std::nullopt;
    if (!record.is_object()) throw BadgeError("The cardholder record is not an object");
    const json::object& r = record.get_object();
    // An empty object is treated like null: no data, so a placeholder badge.
    if (r.empty()) return std::nullopt;

    BadgeData data;
    // The required members are checked in this order, so the first missing one names the error.
    const json::value& cards = member(r, "cards");
    if (!cards.is_array() || cards.get_array().empty()) throw BadgeError("Cardholder has no cards");
    const json::object& group = object_member(r, "securityGroup");
    const json::object& detail = object_member(r, "cardholderPersonalDetail");
    const std::string last = required_text(r, "lastName");
    const std::string first = optional_text(r, "firstName");
    // A missing or empty first name leaves the last name alone, with no leading space.
    data.name = first.empty() ? last : first + " " + last;
    const std::string id = optional_text(r, "cardholderIdNumber");
    if (!id.empty()) data.number = " (" + id + ")";
    data.company = optional_text(detail, "company");
    data.email = optional_text(detail, "email");
    const json::value& card = cards.get_array().front();
    // Only the first card counts. A card that is not an object gives an empty code and so the
    // no-code placeholder.
    data.code = card.is_object() ? optional_text(card.get_object(), "cardCode") : "";
    if (const json::value* name = group.if_contains("name"); name && !name->is_null())
        data.ag = name->is_string() ? std::string(name->get_string()) : to_json_text(*name);
    // A missing date member reads as this null value and prints "-".
    const json::value null_date;
    const json::value* from = r.if_contains("fromDateValid");
    const json::value* to = r.if_contains("toDateValid");
    data.valid = "From " + badge_date_text(from ? *from : null_date) + "\n" + "To      " +
                 badge_date_text(to ? *to : null_date);
    data.img = optional_text(r, "photo");
    // Empty photo text, including a null or missing photo, falls back to the default photo.
    if (data.img.empty()) data.img = default_photo;
    return data;
}

std::string describe_badge_data(const std::optional<BadgeData>& data) {
    if (!data) return "";
    // The photo is logged only by its length, as in "<1024 characters of base64>".
    std::string img = "<";
    img += std::to_string(data->img.size());
    img += " characters of base64>";
    json::object o{{"name", data->name},
                   {"number", data->number},
                   {"company", data->company},
                   {"email", data->email},
                   {"code", data->code},
                   {"ag", data->ag ? json::value(*data->ag) : json::value(nullptr)},
                   {"valid", data->valid},
                   {"img", img}};
    return to_json_text(o);
}

}  // namespace krl
