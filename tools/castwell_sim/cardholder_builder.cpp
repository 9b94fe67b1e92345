/*
 * Validates a cardholder object from a data file or a client request and builds the stored entity,
 * throwing ODataError::bad_request with a message naming the first member that fails. Small
 * checkers each read one member through member(), treating a missing member and null alike.
 * build_cardholder calls them in a fixed order, so member order in the result follows that order
 * and the first failing check decides the error. Catalog lists resolve the *UID references into
 * nested uid-and-name objects, and card_key gives the key under which card codes are compared.
 */
#include "cardholder_builder.hpp"

#include "date_time.hpp"
#include "odata_error.hpp"
#include "text_util.hpp"

namespace castwell_sim {

namespace json = boost::json;

namespace {

constexpr std::size_t max_name_length = 100;
constexpr std::size_t max_text_length = 1000;
constexpr std::size_t max_cards = 16;

[[noreturn]] void refuse(const std::string& message) { throw ODataError::bad_request(message); }

// Returns a pointer into object, valid only while object is unchanged, or nullptr when the member
// is absent.
const json::value* member(const json::object& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->value();
}

// A missing or null member gives null. Otherwise the value must be text of at most limit
// characters, counted with character_count rather than in bytes, and it is returned as given.
json::value optional_text(const json::object& object, std::string_view name, std::size_t limit) {
  const json::value* v = member(object, name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) refuse(std::string(name) + " must be text or null");
  if (character_count(v->get_string()) > limit) refuse(std::string(name) + " is too long");
  return *v;
}

// Unlike optional_text, the name must be present and may not be blank. Text made only of
// whitespace is refused, but the untrimmed text is what gets stored.
std::string required_name(const json::object& object, std::string_view name) {
  const json::value* v = member(object, name);
  if (!v || !v->is_string()) refuse(std::string(name) + " is required and must be text");
  const std::string text(v->get_string());
  if (trim(text).empty() || character_count(text) > max_name_length)
    refuse(std::string(name) + " must have 1 to " + std::to_string(max_name_length) + " characters");
  return text;
}

// The text is kept exactly as written, so its offset survives. parse_instant only proves it is a
// valid date-time.
json::value date_time(const json::object& object, std::string_view name) {
  const json::value* v = member(object, name);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string() || !parse_instant(v->get_string()))
    refuse(std::string(name) + " must be an ISO 8601 date-time or null");
  return *v;
}

bool flag(const json::object& object, std::string_view name) {
  const json::value* v = member(object, name);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) refuse(std::string(name) + " must be true or false");
  return v->get_bool();
}

// An empty string counts as no photo. One trailing newline is removed before the strict base64
// check, so "QUJD\n" is stored as "QUJD".
json::value photo(const json::object& object) {
  const json::value* v = member(object, "photo");
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) refuse("photo must be base64 text or null");
  std::string_view text = v->get_string();
  if (text.empty()) return nullptr;
  if (text.back() == '\n') text.remove_suffix(1);
  if (!is_strict_base64(text)) refuse("photo is not valid base64");
  return json::string(text);
}

// Looks up the input's UID in list, comparing case-insensitively, and returns a reference into
// list, which must outlive its use. Each entry is expected to hold a text uid. No return follows
// the loop because refuse never returns.
const json::object& find_by_uid(const std::vector<json::object>& list, const json::object& input,
                                std::string_view member_name, const char* what) {
  const json::value* v = member(input, member_name);
  if (!v || !v->is_string()) refuse(std::string(member_name) + " is required");
  for (const auto& entry : list)
    if (iequals(entry.at("uid").get_string(), v->get_string())) return entry;
  refuse(std::string("unknown ") + what + " '" + std::string(v->get_string()) + "'");
}

// Accepts up to max_cards cards and rebuilds each from cardCode and description only, so any other
// member a card carries is dropped. cardCode must be non-blank and at most 32 characters. An
// absent or null cards member yields an empty array.
json::array cards(const json::object& input) {
  const json::value* v = member(input, "cards");
  json::array out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) refuse("cards must be an array");
  if (v->get_array().size() > max_cards) refuse("too many cards");
  for (const auto& card : v->get_array()) {
    if (!card.is_object()) refuse("each card must be an object");
    const json::value* code = member(card.get_object(), "cardCode");
    if (!code || !code->is_string() || trim(code->get_string()).empty())
      refuse("each card needs a cardCode text");
    if (character_count(code->get_string()) > 32) refuse("cardCode is too long");
    json::object stored;
    stored["cardCode"] = *code;
    stored["description"] = optional_text(card.get_object(), "description", max_text_length);
    out.push_back(std::move(stored));
  }
  return out;
}

// An absent or null detail is read as an empty object, so the result always has both email and
// company, each null when not given.
json::object personal_detail(const json::object& input) {
  json::object out;
  const json::value* v = member(input, "cardholderPersonalDetail");
  if (v && !v->is_null() && !v->is_object()) refuse("cardholderPersonalDetail must be an object");
  const json::object empty;
  const json::object& detail = (v && v->is_object()) ? v->get_object() : empty;
  out["email"] = optional_text(detail, "email", max_text_length);
  out["company"] = optional_text(detail, "company", max_text_length);
  return out;
}

// Starts with every catalog field set to null, so the result always lists them all. The input may
// only fill known fields, and only with scalar values: an unknown name, a nested object or an
// array is refused.
json::object customized(const json::object& input, const std::vector<std::string>& names) {
  json::object out;
  for (const auto& name : names) out[name] = nullptr;
  const json::value* v = member(input, "cardholderCustomizedField");
  if (!v || v->is_null()) return out;
  if (!v->is_object()) refuse("cardholderCustomizedField must be an object");
  for (const auto& field : v->get_object()) {
    if (!out.contains(field.key())) {
      std::string message = "'";
      message.append(field.key().data(), field.key().size()).append("' is not a customized field");
      refuse(message);
    }
    if (field.value().is_object() || field.value().is_array())
      refuse("customized field '" + std::string(field.key()) + "' must hold a plain value");
    out[field.key()] = field.value();
  }
  return out;
}

json::object reference(const json::object& entry, const char* name_member) {
  return {{"uid", entry.at("uid")}, {name_member, entry.at(name_member)}};
}

}  // namespace

json::object build_cardholder(const json::value& input_value, const Catalog& catalog, BuildMode mode,
                              const CardholderDefaults& defaults) {
  if (!input_value.is_object()) refuse("a cardholder must be a JSON object");
  const json::object& input = input_value.get_object();
  const bool from_file = mode == BuildMode::from_data_file;

  json::object out;
  // A client never chooses the uid. Only data-file input may replace defaults.uid, and only with a
  // GUID.
  std::string uid = defaults.uid;
  if (from_file && member(input, "uid")) {
    const json::value& v = input.at("uid");
    if (!v.is_string() || !is_guid(v.get_string())) refuse("uid must be a GUID");
    uid = std::string(v.get_string());
  }
  out["uid"] = uid;
  out["firstName"] = required_name(input, "firstName");
  out["lastName"] = required_name(input, "lastName");
  out["cardholderIdNumber"] = optional_text(input, "cardholderIdNumber", max_text_length);
  // A client's new cardholder always starts as "Active", while a data file may set any text or
  // null.
  out["status"] = from_file && member(input, "status") ? optional_text(input, "status", max_text_length)
                                                        : json::value("Active");
  out["fromDateValid"] = date_time(input, "fromDateValid");
  out["isFromDateActive"] = flag(input, "isFromDateActive");
  out["toDateValid"] = date_time(input, "toDateValid");
  out["isToDateActive"] = flag(input, "isToDateActive");
  // Both values already passed parse_instant inside date_time, so the optionals hold instants.
  // Equal instants are allowed, and because instants are compared, "2024-01-01T02:00+02:00" and
  // "2024-01-01T00:00Z" count as equal.
  if (out["fromDateValid"].is_string() && out["toDateValid"].is_string() &&
      *parse_instant(out["toDateValid"].get_string()) < *parse_instant(out["fromDateValid"].get_string()))
    refuse("toDateValid lies before fromDateValid");
  out["photo"] = photo(input);
  // lastPassDate and insideArea are server-kept: they are taken from a data file, and otherwise
  // set to null and defaults.inside_area respectively.
  out["lastPassDate"] = from_file ? date_time(input, "lastPassDate") : json::value(nullptr);
  out["cardholderType"] = reference(find_by_uid(catalog.cardholder_types, input, "cardholderTypeUID",
                                                "cardholder type"), "typeName");
  out["securityGroup"] = reference(find_by_uid(catalog.security_groups, input, "securityGroupUID",
                                               "security group"), "name");
  if (from_file) {
    const json::value* area = member(input, "insideAreaUID");
    // insideAreaUID is looked up only when it is present and not null, so a data-file cardholder
    // may be outside every area.
    out["insideArea"] = (area && !area->is_null())
                            ? json::value(reference(find_by_uid(catalog.areas, input, "insideAreaUID", "area"), "name"))
                            : json::value(nullptr);
  } else {
    out["insideArea"] = defaults.inside_area;
  }
  out["cards"] = cards(input);
  out["cardholderPersonalDetail"] = personal_detail(input);
  out["cardholderCustomizedField"] = customized(input, catalog.customized_fields);
  return out;
}

// Fills every member, including each nested object and one card, plus one null slot for each
// customized field name. This matches the shape that build_cardholder produces.
json::object cardholder_prototype(const std::vector<std::string>& customized_fields) {
  const char* const guid = "00000000-0000-0000-0000-000000000000";
  const char* const when = "2000-01-01T00:00:00Z";
  json::object fields;
  for (const auto& name : customized_fields) fields[name] = nullptr;
  return {
      {"uid", guid},
      {"firstName", "x"},
      {"lastName", "x"},
      {"cardholderIdNumber", "x"},
      {"status", "x"},
      {"fromDateValid", when},
      {"isFromDateActive", true},
      {"toDateValid", when},
      {"isToDateActive", true},
      {"photo", "x"},
      {"lastPassDate", when},
      {"cardholderType", {{"uid", guid}, {"typeName", "x"}}},
      {"securityGroup", {{"uid", guid}, {"name", "x"}}},
      {"insideArea", {{"uid", guid}, {"name", "x"}}},
      {"cards", json::array{json::object{{"cardCode", "x"}, {"description", "x"}}}},
      {"cardholderPersonalDetail", {{"email", "x"}, {"company", "x"}}},
      {"cardholderCustomizedField", std::move(fields)},
  };
}

// A code that reads as hexadecimal after dropping one leading "+", one "0x" and all underscores
// maps to "#" plus its digits without leading zeros. So "+00_1A2b" and "0x1a2b" both give "#1a2b",
// and "000" gives "#0". Anything else, including a bare "0x", keeps its trimmed lower-case text.
std::string card_key(const std::string& card_code) {
  std::string text = to_lower(trim(card_code));
  std::string digits = text;
  if (digits.starts_with("+")) digits.erase(0, 1);
  if (digits.starts_with("0x")) digits.erase(0, 2);
  std::erase(digits, '_');
  const bool hex = !digits.empty() && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) return text;
  const auto nonzero = digits.find_first_not_of('0');
  // Appended rather than "#" + text: GCC 12 warns falsely (-Wrestrict) on that form at -O2.
  std::string key = "#";
  key += nonzero == std::string::npos ? std::string_view("0") : std::string_view(digits).substr(nonzero);
  return key;
}

}  // namespace castwell_sim
