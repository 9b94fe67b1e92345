#pragma once
// The $filter language: a parsed boolean expression that tests one entity.
// Supports eq ne lt le gt ge, and or not, parentheses, property paths with '/', the functions
// contains, startswith, endswith, tolower, toupper, length, and literals of text ('..'), GUID,
// date-time, date, number, true, false and null. Keywords and property names ignore case.

#include <boost/json/object.hpp>

#include <memory>
#include <string_view>

#include "odata_value.hpp"

namespace castwell_sim {

struct FilterNode;

class FilterExpression {
 public:
  // Throws ODataError (400) naming what it could not read.
  static FilterExpression parse(std::string_view text);

  // Throws ODataError (400) when the expression does not fit the entity set: unknown property,
  // incomparable operands, or a result that is not boolean. Runs against the schema's prototype.
  void check(const EntitySchema& schema) const;

  // True only when the expression is true; false and null exclude the entity.
  bool matches(const boost::json::object& entity, const EntitySchema& schema) const;

  FilterExpression(FilterExpression&&) noexcept;
  FilterExpression& operator=(FilterExpression&&) noexcept;
  ~FilterExpression();

 private:
  explicit FilterExpression(std::unique_ptr<FilterNode> root);
  std::unique_ptr<FilterNode> root_;
};

}  // namespace castwell_sim
