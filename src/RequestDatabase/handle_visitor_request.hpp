#pragma once
// Visitor request intake: filing a new request (tests, store, notice to the
// administrators), looking one up by its id, listing them all. Each call
// makes its own store object and mail; nothing is shared between calls.
//
// Failures: InvalidInputError for a missing or malformed field (the message
// names it), WrongTypeError for a name or company that is not text; the
// store's and the mail provider's failures pass through unchanged. A value
// with no length (a number, boolean or null where text is expected) fails as
// an internal error. The request is stored before the notice is sent: when
// the notice fails, the request stays stored and no id is returned.
#include <cstddef>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace krl {

struct AppContext;

// Longest accepted photo or signature, in characters of base64 text.
inline constexpr std::size_t MAX_PHOTO_SIZE = 900000;

// Returns the new request id.
std::string handle_new_visitor_request(const boost::json::object& body, const AppContext& app);
boost::json::object handle_visitor_lookup(const AppContext& app, const boost::json::value& rid);
boost::json::array handle_get_visitor_requests(const AppContext& app);

}  // namespace krl
