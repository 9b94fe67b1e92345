#pragma once
// Client of the Castwell cardholder resources: counts and lists on and off
// site, lookups, the searchable visitor list, and the changing calls
// (create with card, delete, signatures). One per request, made by the
// dispatcher with the caller's bearer token.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "Castwell/bearer_auth.hpp"
#include "Castwell/http_client.hpp"
#include "core/app_context.hpp"

namespace krl {

class CardHoldersAPI {
public:
    // The largest photo, in characters, that a create request may carry.
    static constexpr std::size_t MAX_PHOTO_SIZE = 900000;
    // A photo shorter than this counts as no photo.
    static constexpr std::size_t MIN_PHOTO_SIZE = 100;

    // InvalidInputError "Bad URL" when CW10 base_url fails the URL check;
    // a missing Custom_Fields section or key is a ConfigError.
    CardHoldersAPI(const AppContext& app, std::string token = "");

    const std::string& url() const { return url_; }
    const std::string& custom_field_url() const { return custom_field_url_; }
    const std::string& default_photo() const { return default_photo_; }

    // Moves the configured customized fields of a record into visitorSignature,
    // hostSignature and ndaAgreed (appended in that order) and drops
    // cardholderCustomizedField. A record without that key stays as it is; a
    // null one or one lacking a configured name is a CardHolderReplyError.
    void rename_custom_fields(boost::json::value& record) const;

    // {"count": n}
    boost::json::object get_offsite_count() const;
    boost::json::object get_onsite_count() const;

    // One page of list records (no renaming). offset and count must be whole
    // numbers (JSON number or decimal text), else InvalidInputError.
    boost::json::value get_offsite_cardholders(const boost::json::value& offset,
                                               const boost::json::value& count) const;
    boost::json::value get_onsite_cardholders(const boost::json::value& offset,
                                              const boost::json::value& count) const;

    // The one cardholder with this e-mail address, valid today (UTC) unless
    // the restriction is off. NotFoundError when none, InvalidInputError when
    // several or when the address fails the syntax check.
    boost::json::value lookup_cardholder_by_email(std::string_view email,
                                                  bool from_date_valid_filter = true) const;

    // The full record / the record holding `photo`; "Malformed UID <uid>"
    // when uid is not a UUID.
    boost::json::value get_card_holder(std::string_view uid) const;
    boost::json::value get_card_holder_photo(std::string_view uid) const;

    // The filter part of the visitor list query, ending in "&" (spaces as
    // written). search_phrase: text, or an empty value (null, false, 0, "",
    // [], {}); anything else is a WrongTypeError.
    static std::string _compose_filter(const boost::json::value& search_phrase);

    // Visitors, newest validity start first, renamed.
    boost::json::value get_card_holders(const boost::json::value& offset = 0,
                                        const boost::json::value& limit = 10,
                                        const boost::json::value& search_phrase = nullptr) const;

    // Posts a new visitor cardholder with one card; returns the server's uid.
    // Relies on handle_create_card_holder_request's checks. photo: nullopt or
    // empty for the default photo; card_code: nullopt for a generated one;
    // email and company are sent unchanged; security_group_uid is used only
    // when it is a UUID text.
    boost::json::value create_card_holder_with_detail_and_card(
        std::string_view first_name, std::string_view last_name, const boost::json::value& company,
        std::string_view from_datetime_valid, std::string_view to_datetime_valid,
        const std::optional<std::string>& photo, const boost::json::value& email,
        const boost::json::value& security_group_uid, const std::optional<std::string>& card_code) const;

    // InvalidInputError "BadRequest - uid" for a uid that is not a UUID.
    bool delete_card_holder(std::string_view uid) const;

    // Signatures must be base64 text (WrongTypeError when not text); nda is
    // sent unchanged.
    void update_card_holder_signatures(std::string_view uid, const boost::json::value& v_sig,
                                       const boost::json::value& h_sig, const boost::json::value& nda) const;

private:
    static std::string checked_base_url(const AppContext& app);
    // GET of `url_text` (spaces as written); the 200 reply as JSON, else
    // UnauthorizedError (401) or CardHoldersAPIError(failure_text + status).
    boost::json::value get_json(const std::string& url_text, std::string_view failure_text) const;
    boost::json::value get_count(std::string_view filter, std::string_view failure_text) const;
    boost::json::value get_list(const boost::json::value& offset, const boost::json::value& count,
                                std::string_view filter, std::string_view failure_text) const;
    boost::json::value get_first_by_uid(std::string_view uid, const std::string& query) const;
    std::string custom_field_names() const;

    const AppContext& app_;
    std::string base_url_;
    std::string default_photo_;
    std::string url_;
    std::string custom_field_url_;
    BearerAuth auth_;
    std::string visitor_sig_field_;
    std::string host_sig_field_;
    std::string nda_field_;
    HttpClient http_;
};

// The getCardHolders row: fills in searchPhrase null, offset 0 and limit 10
// where the body lacks them, then lists.
boost::json::value handle_get_card_holders_request(const CardHoldersAPI& api, boost::json::object& body);

// The createCardHolder row's checks, in order, then the create call; returns
// the new uid. Nothing is sent when a check fails.
boost::json::value handle_create_card_holder_request(const CardHoldersAPI& api,
                                                     const boost::json::object& body);


}  // namespace krl
