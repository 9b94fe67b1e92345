// The checks of a create request, in the order in which their messages win,
// then the create call.
#include "Castwell/api_cardholders.hpp"
#include "Castwell/empty_values.hpp"
#include "Castwell/create_datetime.hpp"
#include "errors/errors.hpp"
#include "utils/json_fields.hpp"
#include "utils/json_text.hpp"
#include "utils/checks.hpp"

namespace krl {

namespace {

// The limit is in code points as counted by code_points, so a name of 100 multi-byte characters
// passes although it takes more than 100 bytes.
constexpr std::size_t kMaxNameLength = 100;
// A cardCode equal to this text means no card code: checked_card_code returns nullopt before any
// length or hexadecimal check.
constexpr std::string_view kNoCardCode = "00000000";

// Lengths count characters (code points), not bytes; texts from the JSON
// reader are valid UTF-8.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point is
    // counted once at its first byte. For example "aé" is 0x61 0xC3 0xA9: 0x61 and 0xC3 count and
    // 0xA9 is skipped, giving 2.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }

// cardCode is optional. If absent or the no-card text it yields nullopt; otherwise it must be text
// of exactly 8 code points that passes is_hex. Length is tested first, so a 7-character non-hex
// code reports the length message.
std::optional<std::string> checked_card_code(const boost::json::object& body) {
    const auto* code = body.if_contains("cardCode");
    if (!code) return std::nullopt;
    if (!code->is_string()) throw WrongTypeError("cardCode must be text");
    const auto text = view(code->get_string());
    if (text == kNoCardCode) return std::nullopt;
    if (code_points(text) != 8) throw InvalidInputError("BadRequest - Cardcode Length");
    if (!is_hex(text)) throw InvalidInputError("BadRequest - Cardcode contains invalid hexadecimal characters");
    return std::string(text);
}

// An empty name gives length 0 and fails the same test as one over the limit, with the message
// "<field> length".
std::string checked_name(const boost::json::value& value, std::string_view field) {
    auto name = text_field(value, field);
    const auto length = code_points(name);
    if (length < 1 || length > kMaxNameLength) throw InvalidInputError(std::string(field) + " length");
    return name;
}

// email must be present, but an empty scalar (as is_empty_scalar judges) or empty text is accepted
// unchecked; only non-empty text must pass is_email.
void check_email(const boost::json::value& email) {
    if (is_empty_scalar(email)) return;
    if (!email.is_string()) throw WrongTypeError("email must be text");
    const auto text = view(email.get_string());
    if (!text.empty() && !is_email(text)) throw InvalidInputError("Invalid Email");
}

// An empty scalar, or text shorter than MIN_PHOTO_SIZE code points, yields nullopt, so the create
// call gets no photo. Size is tested before encoding, so an oversized text that is not base64
// reports "Photo too big".
std::optional<std::string> checked_photo(const boost::json::value& photo) {
    if (is_empty_scalar(photo)) return std::nullopt;
    if (!photo.is_string()) throw WrongTypeError("photo must be text");
    const auto text = view(photo.get_string());
    const auto length = code_points(text);
    // A very short text cannot be a photo: the default photo is used instead.
    if (length < CardHoldersAPI::MIN_PHOTO_SIZE) return std::nullopt;
    if (length > CardHoldersAPI::MAX_PHOTO_SIZE) throw InvalidInputError("Photo too big");
    if (!is_base64(text)) throw InvalidInputError("Photo encoding");
    return std::string(text);
}

// Sent unchanged, but never as a structure.
void check_scalar(const boost::json::value& value, std::string_view field) {
    // Numbers, booleans and null pass unchanged; only arrays and objects (as is_json_object
    // judges) are refused.
    if (value.is_array() || is_json_object(value)) throw WrongTypeError(std::string(field) + " must be text");
}

}  // namespace

// Every required field is looked up before any value is checked, so a missing field's message wins
// over any bad value. After that, the first check below to throw decides the reported error.
boost::json::value handle_create_card_holder_request(const CardHoldersAPI& api, const boost::json::object& body) {
    const auto& first_name = require_field(body, "firstName", "Missing firstName");
    const auto& last_name = require_field(body, "lastName", "Missing lastName");
    const auto& company = require_field(body, "company", "Missing company");
    const auto& email = require_field(body, "email", "Missing Email");
    const auto& from = require_field(body, "fromDateTimeValid", "Missing fromDateTimeValid");
    const auto& to = require_field(body, "toDateTimeValid", "Missing toDateTimeValid");
    const auto& photo = require_field(body, "photo", "Missing photo");
    const auto& group = require_field(body, "securityGroupUID", "Missing securityGroupUID");

    const auto card_code = checked_card_code(body);
    const auto first = checked_name(first_name, "firstName");
    const auto last = checked_name(last_name, "lastName");
    check_email(email);
    const auto photo_text = checked_photo(photo);
    const auto from_text = create_datetime(from, "fromDateTimeValid");
    const auto to_text = create_datetime(to, "toDateTimeValid");
    check_scalar(company, "company");
    check_scalar(group, "securityGroupUID");

    // company, email and securityGroupUID go on as the JSON values received; names, dates, photo
    // and card code go as the checked results.
    return api.create_card_holder_with_detail_and_card(first, last, company, from_text, to_text, photo_text, email,
                                                       group, card_code);
}

}  // namespace krl
