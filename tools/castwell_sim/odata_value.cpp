/*
 * Turns the JSON properties of an entity into typed Values and compares them for $filter and
 * $orderby. resolve_path walks a property path through nested objects and maps the leaf's JSON
 * kind to a Value alternative. A text becomes a DateTimeValue when the schema lists the leaf as a
 * date-time. compare_values picks a rule from the pair of alternatives, and order_values wraps it
 * with a null-first rule. Every refusal is an ODataError built by bad_request, and describe
 * supplies the type names for those messages.
 */
#include "odata_value.hpp"

#include <algorithm>

#include "odata_error.hpp"
#include "text_util.hpp"

namespace castwell_sim {

namespace json = boost::json;

namespace {

// True when any listed name matches through iequals; both EntitySchema lookups use it.
bool contains_name(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, name); });
}

// Tries the exact key first and only on a miss scans the members in object order with iequals, so
// an exact match wins over an earlier key that differs only in case.
const json::value* find_member(const json::object& object, std::string_view name) {
  if (auto it = object.find(name); it != object.end()) return &it->value();
  for (const auto& member : object)
    if (iequals(member.key(), name)) return &member.value();
  return nullptr;
}

// Returns -1, 0 or 1 using only operator<, e.g. three_way(2, 5) is -1 and three_way(5, 5) is 0;
// for bool, false sorts below true.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Both sides pass through to_lower first, so texts that differ only in what to_lower folds compare
// equal.
int compare_folded(std::string_view a, std::string_view b) {
  return three_way(to_lower(a), to_lower(b));
}

bool is_number(const Value& v) {
  return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v);
}

// Callers check is_number first, so v holds int64 or double here; an int64 is widened to double.
double as_double(const Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

// A text operand is parsed with parse_instant, so a date-time property can be compared with a
// string literal; a text that does not parse, or any other type, is a 400.
Instant as_instant(const Value& v) {
  if (auto d = std::get_if<DateTimeValue>(&v)) return d->instant;
  if (auto s = std::get_if<std::string>(&v)) {
    if (auto parsed = parse_instant(*s)) return *parsed;
    throw ODataError::bad_request("'" + *s + "' is not a date-time");
  }
  throw ODataError::bad_request("cannot compare a date-time with " + describe(v));
}

// GUIDs and texts both reduce to lowered text, so a GUID compares equal to a string literal with
// the same digits in any case.
std::string guid_text(const Value& v) {
  if (auto g = std::get_if<GuidValue>(&v)) return to_lower(g->text);
  if (auto s = std::get_if<std::string>(&v)) return to_lower(*s);
  throw ODataError::bad_request("cannot compare a GUID with " + describe(v));
}

}  // namespace

bool EntitySchema::is_navigation(std::string_view name) const { return contains_name(navigation, name); }
bool EntitySchema::is_date_time(std::string_view name) const { return contains_name(date_times, name); }

Value resolve_path(const json::object& entity, const std::vector<std::string>& path,
                   const EntitySchema& schema) {
  const json::object* current = &entity;
  const json::value* found = nullptr;
  // Each step looks its name up in the current object, and an unknown name is refused even on the
  // last step. A null before the last step ends the walk with null, e.g.
  // {"cardholderPersonalDetail","email"} gives null when cardholderPersonalDetail is null.
  for (std::size_t i = 0; i < path.size(); ++i) {
    found = find_member(*current, path[i]);
    if (!found) throw ODataError::bad_request("Could not find a property named '" + path[i] + "'");
    // The last step breaks before the null, collection and object checks, so a leaf of any kind
    // reaches the switch below.
    if (i + 1 == path.size()) break;
    if (found->is_null()) return std::monostate{};
    if (found->is_array())
      throw ODataError::bad_request("'" + path[i] + "' is a collection; a path cannot step through it");
    if (!found->is_object())
      throw ODataError::bad_request("'" + path[i] + "' has no property '" + path[i + 1] + "'");
    current = &found->get_object();
  }
  switch (found->kind()) {
    case json::kind::null: return std::monostate{};
    case json::kind::bool_: return found->get_bool();
    case json::kind::int64: return found->get_int64();
    // A uint64 becomes a double, so it still compares with other numbers through the double rule
    // in compare_values.
    case json::kind::uint64: return static_cast<double>(found->get_uint64());
    case json::kind::double_: return found->get_double();
    case json::kind::string: {
      std::string text(found->get_string());
      // The date-time test looks only at the leaf name, and a text that parse_instant rejects
      // stays a plain string.
      if (schema.is_date_time(path.back())) {
        if (auto instant = parse_instant(text)) return DateTimeValue{*instant};
      }
      return text;
    }
    case json::kind::object:
    // compare_values has no rule for StructuredValue and throws, so these leaves work only with
    // null checks made before any comparison.
    case json::kind::array: return StructuredValue{};
  }
  return std::monostate{};
}

int compare_values(const Value& a, const Value& b) {
  // Two int64 values compare exactly; a mix such as 3 and 3.0 goes through double and gives 0.
  if (is_number(a) && is_number(b)) {
    if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b))
      return three_way(std::get<std::int64_t>(a), std::get<std::int64_t>(b));
    return three_way(as_double(a), as_double(b));
  }
  // This check comes before the string rule so that a date-time against a text parses the text; a
  // date-time against 5 throws in as_instant.
  if (std::holds_alternative<DateTimeValue>(a) || std::holds_alternative<DateTimeValue>(b))
    return three_way(as_instant(a), as_instant(b));
  // A GUID against a text compares the lowered texts; a GUID against a number throws in guid_text.
  if (std::holds_alternative<GuidValue>(a) || std::holds_alternative<GuidValue>(b))
    return three_way(guid_text(a), guid_text(b));
  if (std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b))
    return compare_folded(std::get<std::string>(a), std::get<std::string>(b));
  if (std::holds_alternative<bool>(a) && std::holds_alternative<bool>(b))
    return three_way(std::get<bool>(a), std::get<bool>(b));
  // Every remaining pair ends here, including two nulls, a text with a boolean, or any
  // StructuredValue.
  throw ODataError::bad_request("cannot compare " + describe(a) + " with " + describe(b));
}

int order_values(const Value& a, const Value& b) {
  // Nulls never reach compare_values: null against 3 is three_way(false, true) = -1, and two nulls
  // give 0. Two non-nulls may still throw.
  if (is_null(a) || is_null(b)) return three_way(!is_null(a), !is_null(b));
  return compare_values(a, b);
}

std::string describe(const Value& v) {
  struct Describer {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool) const { return "a boolean"; }
    std::string operator()(std::int64_t) const { return "a number"; }
    std::string operator()(double) const { return "a number"; }
    std::string operator()(const std::string&) const { return "a text"; }
    std::string operator()(const DateTimeValue&) const { return "a date-time"; }
    std::string operator()(const GuidValue&) const { return "a GUID"; }
    std::string operator()(const StructuredValue&) const { return "an object or collection"; }
  };
  return std::visit(Describer{}, v);
}

}  // namespace castwell_sim
