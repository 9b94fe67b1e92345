/*
 * Builds the Castwell cardholder client from configuration and provides the pieces that its other
 * operations share: the checked base URL, the two endpoint URLs, the configured customized-field
 * names, the renaming of a record's customized fields, and the common GET step. The constructor
 * reads every setting at once, so a bad base URL or a missing Custom_Fields section fails
 * construction before any request is sent. get_json is the read path that maps the reply status to
 * a result or an error, and rename_custom_fields reshapes records after they are fetched.
 */
#include "Castwell/api_cardholders.hpp"

#include "Castwell/api_cardholders_errors.hpp"
#include "Castwell/odata_text.hpp"
#include "errors/errors.hpp"
#include "core/ini_config.hpp"
#include "utils/checks.hpp"

namespace krl {

namespace {

constexpr const char* kCustomFields = "Custom_Fields";

std::string custom_field(const IniConfig& config, const char* key) {
    if (!config.has_section(kCustomFields))
        throw ConfigError(std::string("Missing configuration section ") + kCustomFields);
    return config.get(kCustomFields, key);
}

}  // namespace

std::string CardHoldersAPI::checked_base_url(const AppContext& app) {
    auto base = app.config.get("CW10", "base_url");
    if (!is_url(base)) throw InvalidInputError("Bad URL");
    return base;
}

// Members are initialised in declaration order, and base_url_ is declared before url_ and
// custom_field_url_, which are built from it. Reordering the declarations would build the URLs
// from an empty string.
CardHoldersAPI::CardHoldersAPI(const AppContext& app, std::string token)
    : app_(app),
      base_url_(checked_base_url(app)),
      default_photo_(app.config.get("DEFAULT", "photo")),
      url_(base_url_ + "/odata/API_Cardholders"),
      custom_field_url_(base_url_ + "/odata/API_CardholderCustomizedFields"),
      auth_(std::move(token)),
      visitor_sig_field_(custom_field(app.config, "visitor_sig_field")),
      host_sig_field_(custom_field(app.config, "host_sig_field")),
      nda_field_(custom_field(app.config, "nda_aggree_field")),
      http_(HttpClientOptions::from_config(app)) {}

// The three configured names joined with commas, in visitor, host, nda order.
std::string CardHoldersAPI::custom_field_names() const {
    return visitor_sig_field_ + "," + host_sig_field_ + "," + nda_field_;
}

void CardHoldersAPI::rename_custom_fields(boost::json::value& record) const {
    auto* object = record.if_object();
    if (!object) return;
    const auto* custom = object->if_contains("cardholderCustomizedField");
    if (!custom) return;
    const auto* fields = custom->if_object();
    if (!fields)
        throw CardHolderReplyError("Castwell record has a cardholderCustomizedField that is not an object");
    auto field = [&](const std::string& name) -> const boost::json::value& {
        const auto* found = fields->if_contains(name);
        if (!found)
            throw CardHolderReplyError("Castwell record lacks the customized field '" + name + "'");
        return *found;
    };
    // Rebuilt rather than erased in place: erasing a member would move the
    // last member into its slot and change the record's order.
    boost::json::object renamed;
    // Room for the result: the record's members minus the dropped key, plus the three added ones.
    renamed.reserve(object->size() + 2);
    for (const auto& member : *object)
        if (member.key() != "cardholderCustomizedField") renamed.emplace(member.key(), member.value());
    // field() throws before record is replaced, so a failed rename leaves the record as it was.
    renamed["visitorSignature"] = field(visitor_sig_field_);
    renamed["hostSignature"] = field(host_sig_field_);
    renamed["ndaAgreed"] = field(nda_field_);
    record = std::move(renamed);
}

boost::json::value CardHoldersAPI::get_json(const std::string& url_text, std::string_view failure_text) const {
    auto reply = http_.request("GET", odata_wire_url(url_text), std::nullopt, &auth_);
    if (reply.status == 200) return reply.json();
    // Only 401 becomes UnauthorizedError; any other non-200 status gets failure_text followed by
    // the status number.
    if (reply.status == 401) throw UnauthorizedError("Token Rejected from CW Server. " + std::to_string(reply.status));
    throw CardHoldersAPIError(std::string(failure_text) + std::to_string(reply.status));
}

}  // namespace krl
