#pragma once
// Typed values of the OData query engine, the entity description the engine checks queries against,
// and the comparison rules shared by $filter and $orderby.

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "date_time.hpp"

namespace castwell_sim {

struct DateTimeValue {
  Instant instant;
};
struct GuidValue {
  std::string text;
};
// A non-null object or array reached by a path: only comparable with null.
struct StructuredValue {};

using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, DateTimeValue,
                           GuidValue, StructuredValue>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// What the engine knows about one entity set. The prototype holds every property with a non-null
// sample value (navigation objects filled in), so a query can be checked once against it before it
// runs: unknown properties and type clashes are refused even when the collection is empty.
struct EntitySchema {
  std::string entity_set;
  boost::json::object prototype;
  std::vector<std::string> navigation;  // properties returned only when expanded
  std::vector<std::string> date_times;  // leaf names whose text values compare as instants

  bool is_navigation(std::string_view name) const;
  bool is_date_time(std::string_view name) const;
};

// Follows a property path without regard to case. A null on the way gives null; an unknown name or a
// step through a collection is an ODataError (400).
Value resolve_path(const boost::json::object& entity, const std::vector<std::string>& path,
                   const EntitySchema& schema);

// Three-way comparison of two non-null values: numbers numerically, texts without regard to case,
// date-times as instants, GUIDs without regard to case. Incomparable types are an ODataError (400).
int compare_values(const Value& a, const Value& b);

// Ordering for $orderby: null sorts before everything.
int order_values(const Value& a, const Value& b);

std::string describe(const Value& v);

}  // namespace castwell_sim
