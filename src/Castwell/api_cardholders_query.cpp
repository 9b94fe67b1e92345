// The reading operations of CardHoldersAPI and the getCardHolders row.
#include <chrono>
#include <vector>

#include "Castwell/api_cardholders.hpp"
#include "Castwell/empty_values.hpp"
#include "Castwell/api_cardholders_errors.hpp"
#include "Castwell/odata_text.hpp"
#include "errors/errors.hpp"
#include "core/logging.hpp"
#include "utils/checks.hpp"

namespace krl {

namespace {

// Offsite means the cardholder's inside area is one of two fixed area uids. kOnsiteFilter is
// written as the negation of this filter (ne … and ne …), for the onsite count and list.
constexpr std::string_view kOffsiteFilter =
    "$filter=insidearea/uid eq 00000000-0000-0000-0000-100000000001 or "
    "insidearea/uid eq 00000000-0000-0000-0000-100000000003";
constexpr std::string_view kOnsiteFilter =
    "$filter=insidearea/uid ne 00000000-0000-0000-0000-100000000001 and "
    "insidearea/uid ne 00000000-0000-0000-0000-100000000003";
// Ends in '&' so that the filter text can follow directly; get_list places it after $skip.
constexpr std::string_view kListSelect =
    "&$select=lastName, firstName, lastPassDate, uid&$expand=insideArea($select=name)&";

constexpr std::string_view kFailOffsiteCount = "Failed to get Offsite card count. ";
constexpr std::string_view kFailOnsiteCount = "Failed to get Onsite card count. ";
constexpr std::string_view kFailOffsiteList = "Failed to get Offsite cardholders. ";
constexpr std::string_view kFailOnsiteList = "Failed to get Onsite cardholders. ";
constexpr std::string_view kFailCardHolders = "Failed to get Card Holders from CW Server. ";

// Search words beyond the fifth are dropped by _compose_filter without an error.
constexpr std::size_t kMaxSearchWords = 5;

// Runs before any request, so a uid that fails is_uuid never reaches the server; the message
// quotes the uid as given.
void check_uuid(std::string_view uid) {
    if (!is_uuid(uid)) throw InvalidInputError("Malformed UID " + std::string(uid));
}

}  // namespace

// $top=0 asks for no records, only the @odata.count member. That member is returned as received,
// not converted, and a reply without it raises CardHolderReplyError.
boost::json::value CardHoldersAPI::get_count(std::string_view filter, std::string_view failure_text) const {
    auto reply = get_json(url_ + "?$count=true&$top=0&" + std::string(filter), failure_text);
    return cardholder_reply_member(reply, "@odata.count");
}

boost::json::object CardHoldersAPI::get_offsite_count() const {
    return {{"count", get_count(kOffsiteFilter, kFailOffsiteCount)}};
}

boost::json::object CardHoldersAPI::get_onsite_count() const {
    return {{"count", get_count(kOnsiteFilter, kFailOnsiteCount)}};
}

// count becomes $top and offset becomes $skip through whole_number_text, whose errors name those
// fields. Count is converted first, so its error wins when both are bad. For example, offset 20
// and count 10 give "?$top=10&$skip=20&$select=…&$filter=…".
boost::json::value CardHoldersAPI::get_list(const boost::json::value& offset, const boost::json::value& count,
                                            std::string_view filter, std::string_view failure_text) const {
    const auto top = whole_number_text(count, "count");
    const auto skip = whole_number_text(offset, "offset");
    auto reply = get_json(url_ + "?$top=" + top + "&$skip=" + skip + std::string(kListSelect) + std::string(filter),
                          failure_text);
    return cardholder_reply_array(reply, "value");
}

boost::json::value CardHoldersAPI::get_offsite_cardholders(const boost::json::value& offset,
                                                           const boost::json::value& count) const {
    return get_list(offset, count, kOffsiteFilter, kFailOffsiteList);
}

boost::json::value CardHoldersAPI::get_onsite_cardholders(const boost::json::value& offset,
                                                          const boost::json::value& count) const {
    return get_list(offset, count, kOnsiteFilter, kFailOnsiteList);
}

boost::json::value CardHoldersAPI::lookup_cardholder_by_email(std::string_view email,
                                                              bool from_date_valid_filter) const {
    // The email must pass is_email and is then quoted by odata_string_literal, so it goes into the
    // filter only as a string literal.
    if (!is_email(email)) throw InvalidInputError("Malformed Email " + std::string(email));
    std::string query =
        "?$expand=cardholderPersonalDetail($select=email, company)&$select=uid,lastName,firstName,"
        "cardholderPersonalDetail, fromDateValid, isFromDateActive, toDateValid, isToDateActive&$filter="
        "CardholderPersonalDetail/email eq " +
        odata_string_literal(email);
    // With the flag set, only cardholders valid today match: fromDateValid at or before today's
    // UTC midnight and toDateValid at or after it.
    if (from_date_valid_filter) {
        const auto today = odata_utc_midnight(std::chrono::system_clock::now());
        query += " and fromDateValid le " + today + " and toDateValid ge " + today;
    }
    auto reply = get_json(url_ + query, kFailCardHolders);
    const auto& found = cardholder_reply_array(reply, "value");
    // No match is NotFoundError and more than one is InvalidInputError; only a unique match is
    // returned, with its custom fields renamed.
    if (found.empty()) throw NotFoundError("No Cardholder Found");
    if (found.size() > 1) throw InvalidInputError("Found multiple cardholders.");
    boost::json::value record = found.front();
    rename_custom_fields(record);
    return record;
}

// The uid goes in OData key syntax, url(uid). Unlike the email lookup, an empty `value` array here
// is a reply fault and not NotFoundError.
boost::json::value CardHoldersAPI::get_first_by_uid(std::string_view uid, const std::string& query) const {
    auto reply = get_json(url_ + "(" + std::string(uid) + ")" + query, kFailCardHolders);
    const auto& found = cardholder_reply_array(reply, "value");
    if (found.empty()) throw CardHolderReplyError("Castwell reply holds no cardholder for uid " + std::string(uid));
    boost::json::value record = found.front();
    rename_custom_fields(record);
    return record;
}

boost::json::value CardHoldersAPI::get_card_holder(std::string_view uid) const {
    check_uuid(uid);
    // custom_field_names() is spliced into the $select of cardholderCustomizedField, so the
    // expanded custom fields follow its result.
    return get_first_by_uid(
        uid, "?$expand=cardholderCustomizedField($select=" + custom_field_names() +
                 "),cardholderType($select=typeName),cards($select=cardCode),"
                 "cardholderPersonalDetail($select=email, company), securityGroup($select=name)"
                 "&$select=uid,visitor_signature,host_signature,lastName,firstName,cardholderIdNumber,status,"
                 "fromDateValid,isFromDateActive,toDateValid,isToDateActive,photo,cardholderType,cards,"
                 "cardholderPersonalDetail,securityGroup");
}

boost::json::value CardHoldersAPI::get_card_holder_photo(std::string_view uid) const {
    check_uuid(uid);
    return get_first_by_uid(uid, "?$select=photo");
}

// Always limits results to the Visitor type. A non-empty searchPhrase adds an OR of contains()
// terms, one per word in each of three fields. For example, "Ann Lee" gives 6 terms: firstName
// with Ann, firstName with Lee, then the same for lastName and company. The trailing '&' lets
// get_card_holders append $expand directly.
std::string CardHoldersAPI::_compose_filter(const boost::json::value& search_phrase) {
    std::string filter = "$filter=(cardholderType/typeName eq 'Visitor')";
    if (!is_empty_value(search_phrase)) {
        if (!search_phrase.is_string()) throw WrongTypeError("searchPhrase must be text");
        const auto& phrase = search_phrase.get_string();
        // Only U+0020 separates words: a tab stays inside its word.
        std::vector<std::string_view> words;
        std::string_view rest(phrase.data(), phrase.size());
        // Splitting stops as soon as five words are kept. Leading or repeated spaces give empty
        // pieces, which are skipped without counting, so "  a  b" yields a and b.
        while (!rest.empty() && words.size() < kMaxSearchWords) {
            const auto end = rest.find(' ');
            const auto word = rest.substr(0, end);
            if (!word.empty()) words.push_back(word);
            // With no space left, the whole rest is the last piece and the loop ends.
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
        // A phrase made only of spaces adds no term, so only the Visitor filter remains.
        if (!words.empty()) {
            std::string terms;
            for (const char* field : {"firstName", "lastName", "CardholderPersonalDetail/company"}) {
                for (auto word : words) {
                    if (!terms.empty()) terms += " or ";
                    terms += std::string("contains(") + field + ", " + odata_string_literal(word) + ")";
                }
            }
            filter += " and (" + terms + ")";
        }
    }
    return filter + "&";
}

boost::json::value CardHoldersAPI::get_card_holders(const boost::json::value& offset, const boost::json::value& limit,
                                                    const boost::json::value& search_phrase) const {
    // The filter, then limit, then offset are checked in that order, so their errors win in that
    // order.
    const auto filter = _compose_filter(search_phrase);
    const auto top = whole_number_text(limit, "limit");
    const auto skip = whole_number_text(offset, "offset");
    // Records come newest fromDateValid first, and paging applies after that ordering.
    const auto request = url_ + "?" + filter + "$expand=cardholderCustomizedField($select=" + custom_field_names() +
                         "),cardholderType($select=typeName),cards($select=cardCode),"
                         "cardholderPersonalDetail($select=email, company),securityGroup($select=name)"
                         "&$select=uid,lastName,firstName,cardholderIdNumber,status,fromDateValid,isFromDateActive,"
                         "toDateValid,isToDateActive,photo,cardholderType,cards,cardholderPersonalDetail,"
                         "securityGroup&$orderby=fromDateValid desc&$top=" +
                         top + "&$skip=" + skip;
    // The full request, search words included, is logged at debug level.
    app_.logs.api_cardholders.debug("API Request string: " + request);
    auto reply = get_json(request, kFailCardHolders);
    boost::json::array records = cardholder_reply_array(reply, "value");
    // Each record of the copied array gets its custom fields renamed before the array is returned.
    for (auto& record : records) rename_custom_fields(record);
    return records;
}

boost::json::value handle_get_card_holders_request(const CardHoldersAPI& api, boost::json::object& body) {
    // Absent keys are filled in the caller's body in place: searchPhrase null, offset 0, limit 10.
    // Keys that are present are left as sent.
    if (!body.contains("searchPhrase")) body["searchPhrase"] = nullptr;
    if (!body.contains("offset")) body["offset"] = 0;
    if (!body.contains("limit")) body["limit"] = 10;
    return api.get_card_holders(body.at("offset"), body.at("limit"), body.at("searchPhrase"));
}

}  // namespace krl
