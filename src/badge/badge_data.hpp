#pragma once
// The badge's data, derived once from a cardholder record of the Castwell
// server: eight texts, or nothing for a placeholder badge.
//
// Failures: BadgeError when `cards` is null, missing or empty, or
// `securityGroup`, `cardholderPersonalDetail` or `lastName` is null or
// missing; InvalidInputError for a validity date that is not ISO 8601.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace krl {

struct BadgeData {
    std::string name;                // first name, a space, last name
    std::string number;              // " (id)" or empty
    std::string company;
    std::string email;
    std::string code;                // the first card's code; empty when null or empty
    std::optional<std::string> ag;   // the access group; nothing when its name is null
    std::string valid;               // "From <start>\nTo      <end>"
    std::string img;                 // photo base64, or the default photo
};

// Nothing for an absent (null) or empty record.
std::optional<BadgeData> derive_badge_data(const boost::json::value& record, const std::string& default_photo);

// "%d-%m-%y %H:%M" of an ISO 8601 date-time in the offset it carries; "-" for
// null or empty. InvalidInputError for any other value.
std::string badge_date_text(const boost::json::value& value);

// A short text of the data for the debug line (the photo as its length).
std::string describe_badge_data(const std::optional<BadgeData>& data);

}  // namespace krl
