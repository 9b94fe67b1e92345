#pragma once
// What each back end of the visitor request store offers (RegisterDataBase
// forwards to one of them), and the request id shared by both.
//
// A visitor request's values arrive as the JSON values of the request body:
// names, company and e-mail must be text; photo and signature text, or null
// when absent. A value of another type is refused as an internal error.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace krl {

struct VisitorRequestValues {
    const boost::json::value& firstName;
    const boost::json::value& lastName;
    const boost::json::value& company;
    const boost::json::value& email;
    const boost::json::value& photo;      // text or null
    const boost::json::value& signature;  // text or null
};

class RequestStore {
public:
    virtual ~RequestStore() = default;
    // Files the request; returns its id.
    virtual std::string insert_visitor_request(const VisitorRequestValues& request) = 0;
    // The stored request named by `request_id`.
    virtual boost::json::object get_visitor_request(std::string_view request_id) = 0;
    // Every stored request; offset and count are accepted and ignored.
    virtual boost::json::array get_visitor_requests(int offset = 0, int count = 10) = 0;
    // A new uid, as its decimal digits.
    virtual std::string generate_request_uid() = 0;
};

// "uid digits" + "-" + "timestamp digits".
inline std::string make_request_id(std::string_view uid_digits, std::int64_t timestamp) {
    std::string id(uid_digits);
    id += '-';
    id += std::to_string(timestamp);
    return id;
}

// The uid rules, applied to the upper 64 bits of a version-1 UUID:
// local store: the decimal digits cut to their first 18 (below 10^18, fits int64);
std::string local_uid_digits(std::uint64_t uuid_upper64);
// cloud store: the digit 1 put in front until there are 20 digits.
std::string cloud_uid_digits(std::uint64_t uuid_upper64);

// The text of a value that must be text; `what` names it in the internal error.
std::string_view required_text(const boost::json::value& value, std::string_view what);

// Seconds since 1970-01-01 00:00 UTC, the fraction dropped.
std::int64_t timestamp_now();

}  // namespace krl
