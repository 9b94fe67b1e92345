#pragma once
// Turns a cardholder as written in the data file or posted by a client (flat references such as
// cardholderTypeUID) into the stored entity (nested cardholderType, securityGroup, insideArea ...),
// refusing anything that does not fit with an ODataError 400 that names the member.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace castwell_sim {

// The reference lists a cardholder may point into.
struct Catalog {
  std::vector<boost::json::object> areas;            // {uid, name}
  std::vector<boost::json::object> security_groups;  // {uid, name}
  std::vector<boost::json::object> cardholder_types; // {uid, typeName}
  std::vector<std::string> customized_fields;
};

// Whether server-kept members (uid, status, lastPassDate, insideAreaUID) come from the input
// (data file) or are set by the server (a client's create request).
enum class BuildMode { from_data_file, from_client };

struct CardholderDefaults {
  std::string uid;                 // used when the input has none, or always for a client
  boost::json::value inside_area;  // area object or null, for a client's new cardholder
};

boost::json::object build_cardholder(const boost::json::value& input, const Catalog& catalog,
                                     BuildMode mode, const CardholderDefaults& defaults);

// The entity with every member filled, for checking queries against.
boost::json::object cardholder_prototype(const std::vector<std::string>& customized_fields);

// A key under which two card codes count as the same card: the hexadecimal value when the code
// reads as one (so "0x1A2B" and "1a2b" clash), else the trimmed lower-case text.
std::string card_key(const std::string& card_code);

}  // namespace castwell_sim
