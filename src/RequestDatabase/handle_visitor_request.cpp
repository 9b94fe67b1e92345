/*
 * Validates a new visitor request's JSON fields, stores it through RegisterDataBase and mails a
 * notice with VisitorEmail; lookups and the full list go through the same store. The checks of a
 * new request run in a fixed order: presence, then lengths, then text conversion, then the base64
 * and e-mail tests. So a value of the wrong kind can fail at the length step as an internal error
 * before any typed error is reached. Each entry point builds its own store object, which lives
 * only for that call.
 */
#include "RequestDatabase/handle_visitor_request.hpp"

#include <stdexcept>
#include <string_view>

#include "RequestDatabase/register_db.hpp"
#include "RequestDatabase/visitor_email.hpp"
#include "errors/errors.hpp"
#include "utils/checks.hpp"
#include "utils/json_fields.hpp"

namespace krl {

namespace json = boost::json;

namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so valid UTF-8 gives its
// code points: "José" is 5 bytes, with é as 0xC3 0xA9, and counts 4.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

// Text counts its characters, an array or object its elements or members;
// any other value has no length, an internal error.
std::size_t length_of(const json::value& value, std::string_view name) {
    if (const auto* text = value.if_string()) return code_points(*text);
    if (const auto* array = value.if_array()) return array->size();
    if (const auto* object = value.if_object()) return object->size();
    throw std::runtime_error(std::string(name) + " has no length (it must be text)");
}

// Neither null nor empty text.
bool non_empty(const json::value& value) {
    return !value.is_null() && !(value.is_string() && value.get_string().empty());
}

// Null or empty text means no image and passes. Otherwise the length must lie from 100 to
// MAX_PHOTO_SIZE inclusive, so 99 characters fails with short_message and 900001 with
// long_message. A number or boolean throws from length_of instead of raising InvalidInputError.
void check_image(const json::value& value, std::string_view name, const char* short_message,
                 const char* long_message) {
    if (!non_empty(value)) return;
    const std::size_t length = length_of(value, name);
    if (length < 100) throw InvalidInputError(short_message);
    if (length > MAX_PHOTO_SIZE) throw InvalidInputError(long_message);
}

}  // namespace

std::string handle_new_visitor_request(const json::object& body, const AppContext& app) {
    const json::value& firstName = require_field(body, "firstName", "Missing firstName");
    const json::value& lastName = require_field(body, "lastName", "Missing lastName");
    const json::value& company = require_field(body, "company", "Missing company");
    const json::value& email = require_field(body, "email", "Missing Email");
    // Both validity times must be present, but their values are not checked or passed on here.
    require_field(body, "fromDateTimeValid", "Missing fromDateTimeValid");
    require_field(body, "toDateTimeValid", "Missing toDateTimeValid");
    // An absent photo or signature is handled like an explicit null. The references below point at
    // this static null, which lives for the whole program, so they never dangle.
    static const json::value kNull;
    const json::value* photo_field = body.if_contains("photo");
    const json::value* signature_field = body.if_contains("signature");
    const json::value& photo = photo_field ? *photo_field : kNull;
    const json::value& signature = signature_field ? *signature_field : kNull;

    // Lengths are checked before the text conversions below: an array of 1 to 100 elements passes
    // here and is left for text_field to refuse.
    const std::size_t first_length = length_of(firstName, "firstName");
    if (first_length < 1 || first_length > 100) throw InvalidInputError("firstName length");
    const std::size_t last_length = length_of(lastName, "lastName");
    if (last_length < 1 || last_length > 100) throw InvalidInputError("lastName length");
    // Only a minimum of 3 is enforced here. An email that is an array of three elements passes
    // this test and fails the is_string test below as "Invalid Email".
    if (length_of(email, "email") < 3) throw InvalidInputError("email length");
    check_image(photo, "photo", "photo length", "Photo too big");
    check_image(signature, "signature", "Signature length", "Signature too big");

    const std::string first = text_field(firstName, "firstName");
    const std::string last = text_field(lastName, "lastName");
    // The company has no length limit; only its conversion to text is required.
    const std::string company_text = text_field(company, "company");

    if (non_empty(photo) && !is_base64(photo)) throw InvalidInputError("Photo encoding");
    if (non_empty(signature) && !is_base64(signature)) throw InvalidInputError("Signature encoding");
    if (!email.is_string() || !is_email(email.get_string())) throw InvalidInputError("Invalid Email");

    std::string rid;
    {
        // Closed before the notice is built: its connection's megabytes of
        // pages are freed first, not held through the mail exchange.
        RegisterDataBase store(app);
        // The store receives the original JSON values, not the converted strings.
        rid = store.insert_visitor_request({firstName, lastName, company, email, photo, signature});
    }

    // The notice gets the full name joined with one space, the company text, the new id and the
    // raw image values.
    VisitorEmail notice(app, first + " " + last, company_text, rid, photo, signature);
    notice.send();
    return rid;
}

json::object handle_visitor_lookup(const AppContext& app, const json::value& rid) {
    // rid must be text of at least 10 code points containing a hyphen. A number throws from
    // length_of as an internal error. An array of 10 elements passes the length test and fails as
    // "Malformed rid".
    if (length_of(rid, "rid") < 10) throw InvalidInputError("Incorrect rid length");
    const auto* text = rid.if_string();
    if (!text || text->find('-') == json::string::npos) throw InvalidInputError("Malformed rid");
    RegisterDataBase store(app);
    return store.get_visitor_request(std::string_view(text->data(), text->size()));
}

// The default offset 0 and count 10 are passed, and both back ends ignore them, so the whole table
// is returned.
json::array handle_get_visitor_requests(const AppContext& app) {
    RegisterDataBase store(app);
    return store.get_visitor_requests();
}

}  // namespace krl
