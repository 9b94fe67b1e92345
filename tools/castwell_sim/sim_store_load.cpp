// Reading the data file into a SimStore; every refusal names the member at fault.
#include <stdexcept>

#include "odata_error.hpp"
#include "sim_store.hpp"
#include "text_util.hpp"

namespace castwell_sim {

namespace json = boost::json;

namespace {

[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::invalid_argument("data file: " + where + ": " + what);
}

// Returns a reference to a shared static empty array when an optional member is absent, so callers
// can loop over the result either way.
const json::array& array_member(const json::object& doc, const char* name, bool required) {
  static const json::array empty;
  const auto it = doc.find(name);
  if (it == doc.end()) {
    if (required) bad(name, "missing");
    return empty;
  }
  if (!it->value().is_array()) bad(name, "must be an array");
  return it->value().get_array();
}

// Empty strings are refused along with missing or non-string members; where is only the prefix
// used in the error message.
std::string text_member(const json::value& entry, const std::string& where, const char* name) {
  if (!entry.is_object()) bad(where, "must be an object");
  const auto it = entry.get_object().find(name);
  if (it == entry.get_object().end() || !it->value().is_string() || it->value().get_string().empty())
    bad(where, std::string(name) + " must be non-empty text");
  return std::string(it->value().get_string());
}

// Reads a list of {uid, <name_member>} entries, rejecting malformed or repeated uids.
std::vector<json::object> reference_list(const json::object& doc, const char* list, const char* name_member) {
  std::vector<json::object> out;
  const json::array& entries = array_member(doc, list, true);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string where = std::string(list) + "[" + std::to_string(i) + "]";
    const std::string uid = text_member(entries[i], where, "uid");
    // Entries are checked in order: the uid must be present and in GUID form before it is compared
    // for repeats.
    if (!is_guid(uid)) bad(where, "uid must be a GUID");
    for (const auto& seen : out)
      if (iequals(seen.at("uid").get_string(), uid)) bad(where, "uid " + uid + " appears twice");
    out.push_back({{"uid", uid}, {name_member, text_member(entries[i], where, name_member)}});
  }
  return out;
}

}  // namespace

SimStore SimStore::from_json(const json::value& document) {
  if (!document.is_object()) bad("top level", "must be a JSON object");
  const json::object& doc = document.get_object();
  SimStore store;

  // Accounts are optional and default to none, while areas, security groups, cardholder types,
  // customized fields and cardholders are required.
  const json::array& accounts = array_member(doc, "accounts", false);
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const std::string where = "accounts[" + std::to_string(i) + "]";
    const auto& entry = accounts[i];
    const std::string username = text_member(entry, where, "username");
    // text_member has already checked that entry is an object, so get_object is safe here.
    const auto password = entry.get_object().find("password");
    // Unlike the username, an empty password is accepted as long as it is a string.
    if (password == entry.get_object().end() || !password->value().is_string())
      bad(where, "password must be text");
    store.add_account(username, std::string(password->value().get_string()));
  }

  store.catalog_.areas = reference_list(doc, "areas", "name");
  store.catalog_.security_groups = reference_list(doc, "securityGroups", "name");
  store.catalog_.cardholder_types = reference_list(doc, "cardholderTypes", "typeName");
  const json::array& fields = array_member(doc, "customizedFields", true);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].is_string() || fields[i].get_string().empty())
      bad("customizedFields[" + std::to_string(i) + "]", "must be non-empty text");
    store.catalog_.customized_fields.emplace_back(fields[i].get_string());
  }

  store.new_cardholder_area_ = nullptr;
  // A missing or null member leaves new_cardholder_area_ null; any other value must match an area
  // uid ignoring case.
  if (const auto it = doc.find("newCardholderAreaUID"); it != doc.end() && !it->value().is_null()) {
    bool found = false;
    for (const auto& area : store.catalog_.areas) {
      // A non-string value never matches, so it ends up in the "names no area" refusal; uids are
      // unique, so at most one area matches.
      if (it->value().is_string() && iequals(area.at("uid").get_string(), it->value().get_string())) {
        store.new_cardholder_area_ = area;
        found = true;
      }
    }
    if (!found) bad("newCardholderAreaUID", "names no area");
  }

  // The catalogs must already be loaded, since the cardholder prototype is built from the
  // customized field names.
  store.cardholder_schema_ = EntitySchema{
      "API_Cardholders",
      cardholder_prototype(store.catalog_.customized_fields),
      {"cardholderType", "securityGroup", "insideArea", "cards", "cardholderPersonalDetail",
       "cardholderCustomizedField"},
      {"fromDateValid", "toDateValid", "lastPassDate"}};
  store.security_group_schema_ = EntitySchema{
      "api_SecurityGroups",
      json::object{{"uid", "00000000-0000-0000-0000-000000000000"}, {"name", "x"}},
      {},
      {}};

  const json::array& cardholders = array_member(doc, "cardholders", true);
  for (std::size_t i = 0; i < cardholders.size(); ++i) {
    const std::string where = "cardholders[" + std::to_string(i) + "]";
    try {
      // A fresh uid is drawn for every entry and passed to build_cardholder as its default, even
      // for entries that carry their own uid.
      CardholderDefaults defaults{store.new_uid(), nullptr};
      json::object entity = build_cardholder(cardholders[i], store.catalog_, BuildMode::from_data_file, defaults);
      // Only cardholders loaded earlier are searched, so the second of two entries with the same
      // uid is the one refused.
      if (store.find_cardholder(entity.at("uid").get_string()))
        bad(where, "uid appears twice");
      store.check_not_existing(entity);
      store.cardholders_.push_back(std::move(entity));
    } catch (const ODataError& e) {
      // ODataError from building or checking an entry is rethrown as std::invalid_argument, with
      // the entry's index added to the message.
      bad(where, e.what());
    }
  }
  return store;
}

}  // namespace castwell_sim
