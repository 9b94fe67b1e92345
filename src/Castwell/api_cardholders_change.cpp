// The changing operations of CardHoldersAPI: create with card, delete,
// signatures.
#include <iostream>

#include "Castwell/api_cardholders.hpp"
#include "Castwell/api_cardholders_errors.hpp"
#include "Castwell/api_cards.hpp"
#include "Castwell/create_datetime.hpp"
#include "errors/errors.hpp"
#include "utils/checks.hpp"
#include "utils/json_text.hpp"

namespace krl {

namespace {

// The constant new-cardholder template; every request fills its own copy.
const boost::json::object& new_cardholder_template() {
    // A static local is built once on first use, with thread-safe initialisation. Callers copy it,
    // so the template itself never changes.
    static const boost::json::object kTemplate{
        {"firstName", nullptr},
        {"lastName", nullptr},
        {"cardholderIdNumber", nullptr},
        {"photo", nullptr},
        {"cardholderTypeUID", "22222222-2222-2222-2222-222222222222"},
        {"securityGroupUID", "aaf86a73-5a95-4f32-9208-6fe1ef3ff89b"},
        {"fromDateValid", nullptr},
        {"isFromDateActive", true},
        {"toDateValid", nullptr},
        {"isToDateActive", true},
        {"cardholderPersonalDetail", boost::json::object{{"email", nullptr}, {"company", nullptr}}},
        {"cards", boost::json::array{boost::json::object{{"description", "Visitor Card"}, {"cardCode", nullptr}}}},
    };
    return kTemplate;
}

std::string status_text(long status) { return std::to_string(status); }

}  // namespace

boost::json::value CardHoldersAPI::create_card_holder_with_detail_and_card(
    std::string_view first_name, std::string_view last_name, const boost::json::value& company,
    std::string_view from_datetime_valid, std::string_view to_datetime_valid,
    const std::optional<std::string>& photo, const boost::json::value& email,
    const boost::json::value& security_group_uid, const std::optional<std::string>& card_code) const {
    // A copy that each request fills in.
    boost::json::object body = new_cardholder_template();
    body["firstName"] = first_name;
    body["lastName"] = last_name;
    body["fromDateValid"] = create_datetime_for_body(from_datetime_valid);
    body["toDateValid"] = create_datetime_for_body(to_datetime_valid);
    // A missing or empty photo falls back to the DEFAULT photo read from configuration at
    // construction.
    body["photo"] = (photo && !photo->empty()) ? *photo : default_photo_;
    auto& detail = body["cardholderPersonalDetail"].as_object();
    detail["email"] = email;
    detail["company"] = company;
    // at(0) always finds the template's one card. Without a given card_code, a code from CardsAPI
    // is used.
    body["cards"].as_array().at(0).as_object()["cardCode"] = card_code ? *card_code : CardsAPI::generate_card_code();
    // The template's security group stays unless a non-empty UUID text is given; any other value
    // is ignored silently.
    if (const auto* group = security_group_uid.if_string(); group && !group->empty() && is_uuid(std::string_view(group->data(), group->size())))
        body["securityGroupUID"] = *group;

    auto reply = http_.request("POST", url_, to_json_text(body), &auth_);
    switch (reply.status) {
        case 201: {
            const auto answer = reply.json();
            // The new uid is taken from the 201 reply by cardholder_reply_member.
            return cardholder_reply_member(answer, "uid");
        }
        case 422: throw CardHoldersAPIError("BadRequest - Cardholder Already Exists");
        case 401: throw UnauthorizedError("Token Rejected from CW Server. " + status_text(reply.status));
        case 400: throw CardHoldersAPIError("CW Server rejected input. " + status_text(reply.status));
        default: throw CardHoldersAPIError("Failed to create new Card Holder on CW Server. " + status_text(reply.status));
    }
}

bool CardHoldersAPI::delete_card_holder(std::string_view uid) const {
    // The uid is checked before any request is sent, then placed in parentheses as the key in the
    // resource URL.
    if (!is_uuid(uid)) throw InvalidInputError("BadRequest - uid");
    auto reply = http_.request("DELETE", url_ + "(" + std::string(uid) + ")", std::nullopt, &auth_);
    if (reply.status == 204) return true;
    // The operator's console shows why a delete failed; the error text does not.
    std::cout << reply.status << std::endl;
    throw CardHoldersAPIError("Failed to delete Card Holder on CW Server");
}

void CardHoldersAPI::update_card_holder_signatures(std::string_view uid, const boost::json::value& v_sig,
                                                   const boost::json::value& h_sig,
                                                   const boost::json::value& nda) const {
    if (!is_uuid(uid)) throw InvalidInputError("Malformed UID " + std::string(uid));
    // Non-text is a WrongTypeError and text that is not base64 is an InvalidInputError. The
    // visitor signature is checked first, so its error wins when both are bad.
    auto base64_text = [](const boost::json::value& sig, const char* name, const char* malformed) {
        if (!sig.is_string()) throw WrongTypeError(std::string(name) + " must be text");
        const auto& text = sig.get_string();
        if (!is_base64(std::string_view(text.data(), text.size()))) throw InvalidInputError(malformed);
    };
    base64_text(v_sig, "visitorSignature", "Malformed Visitor Signature");
    base64_text(h_sig, "hostSignature", "Malformed Host Signature");

    // Keys are the configured field names, so a change in Custom_Fields changes what is written;
    // nda is not checked.
    boost::json::object body;
    body[visitor_sig_field_] = v_sig;
    body[host_sig_field_] = h_sig;
    body[nda_field_] = nda;
    auto reply = http_.request("PATCH", custom_field_url_ + "(" + std::string(uid) + ")", to_json_text(body), &auth_);
    switch (reply.status) {
        // 204 is the only success; anything else throws, and 422 gets its own message.
        case 204: return;
        case 422: throw CardHoldersAPIError("BadRequest - Unprocessable");
        case 401: throw UnauthorizedError("Token Rejected from CW Server. " + status_text(reply.status));
        default:
            throw CardHoldersAPIError("Failed to update Card Holder Signatures on CW Server. " +
                                      status_text(reply.status));
    }
}

}  // namespace krl
