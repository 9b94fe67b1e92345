#pragma once
// A Castwell reply that lacks what the cardholder client reads (a member such
// as `value`, "@odata.count" or `uid`, a record in a by-uid reply, or a
// configured customized field). Deliberately not one of the classified error
// kinds: the dispatcher reports it as an internal error.
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "Castwell/http_client.hpp"

namespace krl {

// One of the Castwell reply faults, raised by the cardholder client.
class CardHolderReplyError : public CastwellReplyError {
public:
    explicit CardHolderReplyError(const std::string& message) : CastwellReplyError(message) {}
};

// The member `key` of a reply object; CardHolderReplyError when absent.
inline const boost::json::value& cardholder_reply_member(const boost::json::value& reply, std::string_view key) {
    const auto* object = reply.if_object();
    const auto* found = object ? object->if_contains(key) : nullptr;
    if (!found) throw CardHolderReplyError("Castwell reply has no member '" + std::string(key) + "'");
    return *found;
}

// The array under `key`; CardHolderReplyError when absent or not an array.
inline const boost::json::array& cardholder_reply_array(const boost::json::value& reply, std::string_view key) {
    const auto* array = cardholder_reply_member(reply, key).if_array();
    if (!array) throw CardHolderReplyError("Castwell reply member '" + std::string(key) + "' is not an array");
    return *array;
}

}  // namespace krl
