#pragma once
// The query options of an OData request ($filter, $select, $expand, $orderby, $top, $skip,
// $count), read from the raw query string, checked against an entity set, and applied to it.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "odata_filter.hpp"
#include "odata_value.hpp"

namespace castwell_sim {

struct ExpandItem;

// $select and $expand of one level. Unknown names in $select are kept and simply match nothing.
struct Shape {
  bool select_all = true;
  std::vector<std::string> select;
  std::vector<ExpandItem> expand;
};

struct ExpandItem {
  std::string name;
  Shape nested;
};

struct OrderItem {
  std::vector<std::string> path;
  bool descending = false;
};

struct CollectionQuery {
  std::optional<FilterExpression> filter;
  Shape shape;
  std::vector<OrderItem> order_by;
  std::optional<std::size_t> top;
  std::size_t skip = 0;
  bool count = false;
};

// Splits at raw '&', then at the first '=', then percent-decodes name and value. A '+' stays a '+'.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view raw_query);

Shape parse_select(std::string_view text);
std::vector<ExpandItem> parse_expand(std::string_view text);
std::vector<OrderItem> parse_order_by(std::string_view text);

// Reads every option of a raw query string. For a single entity only $select and $expand are allowed.
// Names of system options ignore case; other parameters are ignored. Throws ODataError (400).
CollectionQuery parse_query(std::string_view raw_query, bool single_entity);

// Throws ODataError (400) when the query names a property the entity set lacks.
void check_query(const CollectionQuery& query, const EntitySchema& schema);

// The reply body of a collection request: @odata.context, @odata.count when asked, value.
boost::json::object run_collection_query(const std::vector<const boost::json::object*>& entities,
                                         const CollectionQuery& query, const EntitySchema& schema,
                                         const std::string& context_url);

// One entity cut to the shape: navigation properties only when expanded, others as selected.
boost::json::object project(const boost::json::object& entity, const Shape& shape,
                            const EntitySchema& schema);

}  // namespace castwell_sim
