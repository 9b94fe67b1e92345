#pragma once
// The two validity date-times of a create request: which texts are accepted,
// and the extended form in which they are sent to the Castwell server.
//
// Accepted: YYYY-MM-DD alone (midnight), or the date, any one separator
// character, a time hh | hh:mm | hh:mm:ss | hh:mm:ss.fff | hh:mm:ss.ffffff and
// optionally an offset +/-hh:mm | hh:mm:ss | hh:mm:ss.ffffff below 24 hours.
// Output: YYYY-MM-DDThh:mm:ss[.ffffff][+hh:mm[:ss[.ffffff]]]; the fraction
// only when not zero, offset seconds only when not zero, a zero offset "+00:00".
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace krl {

// The extended form of an accepted text, or nothing.
std::optional<std::string> extended_datetime(std::string_view text);

// One field of a create request: ".000Z" is first replaced by "+00:00", then
// the text is read as above. InvalidInputError "<field> Format(<text>)" with
// the replaced text, or the JSON text of a value that is not text.
std::string create_datetime(const boost::json::value& value, std::string_view field);

// The form that goes into the create body: every "+00:00" becomes "Z".
std::string create_datetime_for_body(std::string_view extended);

}  // namespace krl
