/*
 * Turns the URL query string of an OData request into a CollectionQuery, checks it against an
 * entity schema and runs it over a list of entity objects to build the JSON reply. split_query
 * percent-decodes name and value pairs. parse_query sends each $-option to parse_select,
 * parse_expand, parse_order_by, FilterExpression::parse or a count parser, and nested expand
 * options recurse through parse_nested_options. run_collection_query calls check_query, then
 * filters, stable-sorts, counts, pages and projects each hit with project.
 */
#include "odata_query.hpp"

#include <algorithm>
#include <charconv>

#include "odata_error.hpp"
#include "text_util.hpp"

namespace castwell_sim {

namespace json = boost::json;

namespace {

// Splits at the separator where the parentheses are balanced.
std::vector<std::string_view> split_top_level(std::string_view text, char separator) {
  // An apostrophe toggles the quoted state, so separators and parentheses inside '...' are
  // ignored, and a doubled quote toggles twice and stays quoted. Splitting "a,b(c,d),e" at ','
  // gives a, b(c,d) and e. Empty text still yields one empty part, which every caller rejects.
  std::vector<std::string_view> parts;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) throw ODataError::bad_request("unbalanced ')' in '" + std::string(text) + "'");
    if (c == separator && depth == 0) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0 || quoted) throw ODataError::bad_request("unbalanced '(' in '" + std::string(text) + "'");
  parts.push_back(text.substr(start));
  return parts;
}

// Accepts only letters, digits, '_', '/' and '*'. Callers add narrower rules: parse_expand bans
// '/' and a lone '*', and parse_order_by bans '*'.
bool is_name(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '/' || c == '*';
  });
}

// from_chars into size_t takes digits only, so '-1', '+1' and values that overflow size_t fail.
// Surrounding blanks are trimmed first, so '10 ' gives 10.
std::size_t parse_count_value(const std::string& name, std::string_view text) {
  std::size_t value = 0;
  const auto trimmed = trim(text);
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size())
    throw ODataError::bad_request(name + " must be a non-negative whole number, not '" + std::string(text) + "'");
  return value;
}

// Applies the options inside "nav(...)" to the nested shape.
void parse_nested_options(std::string_view options, Shape& shape) {
  // Only $select and $expand are accepted inside the parentheses, each at most once. Names are
  // compared in lower case, so $SELECT counts as $select and a second $Select is refused.
  bool seen_select = false, seen_expand = false;
  for (std::string_view part : split_top_level(options, ';')) {
    part = trim(part);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos)
      throw ODataError::bad_request("bad expand option '" + std::string(part) + "'");
    const std::string name = to_lower(trim(part.substr(0, eq)));
    const std::string_view value = part.substr(eq + 1);
    if (name == "$select" && !seen_select) {
      const Shape selected = parse_select(value);
      shape.select_all = selected.select_all;
      shape.select = selected.select;
      seen_select = true;
    } else if (name == "$expand" && !seen_expand) {
      shape.expand = parse_expand(value);
      seen_expand = true;
    } else {
      throw ODataError::bad_request("unsupported or repeated expand option '" + name + "'");
    }
  }
}

// An entry of '*' selects every member; otherwise names match ignoring case.
bool selected(const Shape& shape, std::string_view name) {
  if (shape.select_all) return true;
  return std::any_of(shape.select.begin(), shape.select.end(),
                     [&](const std::string& s) { return s == "*" || iequals(s, name); });
}

const ExpandItem* expanded(const Shape& shape, std::string_view name) {
  for (const auto& item : shape.expand)
    if (iequals(item.name, name)) return &item;
  return nullptr;
}

// Applies the nested select to an expanded value. Arrays are projected element by element, objects
// keep only their selected members, and scalars or null pass through unchanged. The nested expand
// is not consulted; check_shape keeps it empty.
json::value project_nested(const json::value& value, const Shape& shape) {
  if (value.is_array()) {
    json::array out;
    for (const auto& element : value.get_array()) out.push_back(project_nested(element, shape));
    return out;
  }
  if (!value.is_object()) return value;
  json::object out;
  for (const auto& member : value.get_object())
    if (selected(shape, member.key())) out.emplace(member.key(), member.value());
  return out;
}

// Allows only one level of expansion. Each item must be a navigation property of the schema, and
// any expand nested inside an item is refused.
void check_shape(const Shape& shape, const EntitySchema& schema) {
  for (const auto& item : shape.expand) {
    if (!schema.is_navigation(item.name))
      throw ODataError::bad_request("Could not find a navigation property named '" + item.name + "'");
    if (!item.nested.expand.empty())
      throw ODataError::bad_request("'" + item.name + "' has no navigation property to expand");
  }
}

}  // namespace

// Splits on '&' and then at the first '=', percent-decoding both halves. Empty parts from '&&' or
// a trailing '&' are skipped, and a part without '=' gets an empty value. For example,
// "$top=5&&flag" gives ($top, 5) and (flag, '').
std::vector<std::pair<std::string, std::string>> split_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> options;
  if (raw_query.empty()) return options;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = raw_query.find('&', start);
    const std::string_view part = raw_query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      const auto name = percent_decode(part.substr(0, eq));
      const auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
      if (!name || !value)
        throw ODataError::bad_request("bad percent-encoding in query option '" + std::string(part) + "'");
      options.emplace_back(*name, *value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return options;
}

// Marks the shape as an explicit selection even when the list is just '*', because selected()
// handles '*' entry by entry.
Shape parse_select(std::string_view text) {
  Shape shape;
  shape.select_all = false;
  for (std::string_view part : split_top_level(text, ',')) {
    part = trim(part);
    if (!is_name(part)) throw ODataError::bad_request("bad $select item '" + std::string(part) + "'");
    shape.select.emplace_back(part);
  }
  return shape;
}

// For example, "Owner($select=Name),Tags" gives Owner with nested options '$select=Name' and Tags
// with none. The substring drops the '(' and the final ')'.
std::vector<ExpandItem> parse_expand(std::string_view text) {
  std::vector<ExpandItem> items;
  for (std::string_view part : split_top_level(text, ',')) {
    part = trim(part);
    ExpandItem item;
    const std::size_t paren = part.find('(');
    const std::string_view name = trim(part.substr(0, paren));
    if (!is_name(name) || name.find('/') != std::string_view::npos || name == "*")
      throw ODataError::bad_request("bad $expand item '" + std::string(part) + "'");
    item.name = std::string(name);
    if (paren != std::string_view::npos) {
      if (part.back() != ')') throw ODataError::bad_request("bad $expand item '" + std::string(part) + "'");
      parse_nested_options(part.substr(paren + 1, part.size() - paren - 2), item.nested);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// For example, "Owner/Name desc, Id" gives the path {Owner, Name} descending and {Id} ascending.
// Only the first blank separates the path from the direction, and any direction other than asc or
// desc (in any case) is refused. Empty segments, as in a//b or a trailing '/', are refused.
std::vector<OrderItem> parse_order_by(std::string_view text) {
  std::vector<OrderItem> items;
  for (std::string_view part : split_top_level(text, ',')) {
    part = trim(part);
    OrderItem item;
    const std::size_t space = part.find_first_of(" \t");
    std::string_view path = part.substr(0, space);
    if (space != std::string_view::npos) {
      const std::string direction = to_lower(trim(part.substr(space)));
      if (direction == "desc") item.descending = true;
      else if (direction != "asc") throw ODataError::bad_request("bad $orderby direction '" + direction + "'");
    }
    if (!is_name(path) || path.find('*') != std::string_view::npos)
      throw ODataError::bad_request("bad $orderby item '" + std::string(part) + "'");
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (segment.empty()) throw ODataError::bad_request("bad $orderby item '" + std::string(part) + "'");
      item.path.emplace_back(segment);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Names are lower-cased first, so duplicate detection ignores case and options without a leading
// '$' are skipped silently. $select and $expand are handled before the single_entity test, which
// makes them the only options allowed on a single entity. $format only has to start with json or
// application/json, ignoring case.
CollectionQuery parse_query(std::string_view raw_query, bool single_entity) {
  CollectionQuery query;
  std::vector<std::string> seen;
  for (const auto& [raw_name, value] : split_query(raw_query)) {
    const std::string name = to_lower(raw_name);
    if (name.empty() || name[0] != '$') continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end())
      throw ODataError::bad_request("query option " + name + " given twice");
    seen.push_back(name);
    if (name == "$select") {
      const Shape selected = parse_select(value);
      query.shape.select_all = false;
      query.shape.select = selected.select;
    } else if (name == "$expand") {
      query.shape.expand = parse_expand(value);
    } else if (single_entity) {
      throw ODataError::bad_request("query option " + name + " is not allowed on a single entity");
    } else if (name == "$filter") {
      query.filter = FilterExpression::parse(value);
    } else if (name == "$orderby") {
      query.order_by = parse_order_by(value);
    } else if (name == "$top") {
      query.top = parse_count_value("$top", value);
    } else if (name == "$skip") {
      query.skip = parse_count_value("$skip", value);
    } else if (name == "$count") {
      const std::string flag = to_lower(trim(value));
      if (flag != "true" && flag != "false") throw ODataError::bad_request("$count must be true or false");
      query.count = flag == "true";
    } else if (name == "$format") {
      if (!istarts_with(trim(value), "json") && !istarts_with(trim(value), "application/json"))
        throw ODataError::bad_request("only the JSON format is served");
    } else {
      throw ODataError::bad_request("unsupported query option " + name);
    }
  }
  return query;
}

// Order paths are resolved against the prototype only to learn their type, so objects and
// collections are refused before any entity is sorted.
void check_query(const CollectionQuery& query, const EntitySchema& schema) {
  check_shape(query.shape, schema);
  if (query.filter) query.filter->check(schema);
  for (const auto& item : query.order_by) {
    const Value v = resolve_path(schema.prototype, item.path, schema);
    if (std::holds_alternative<StructuredValue>(v))
      throw ODataError::bad_request("cannot order by an object or collection");
  }
}

// Navigation members appear only when expanded, whatever $select says. Other members appear only
// when selected.
json::object project(const json::object& entity, const Shape& shape, const EntitySchema& schema) {
  json::object out;
  for (const auto& member : entity) {
    if (schema.is_navigation(member.key())) {
      if (const ExpandItem* item = expanded(shape, member.key()))
        out.emplace(member.key(), project_nested(member.value(), item->nested));
    } else if (selected(shape, member.key())) {
      out.emplace(member.key(), member.value());
    }
  }
  return out;
}

json::object run_collection_query(const std::vector<const json::object*>& entities,
                                  const CollectionQuery& query, const EntitySchema& schema,
                                  const std::string& context_url) {
  check_query(query, schema);
  std::vector<const json::object*> hits;
  for (const json::object* entity : entities)
    if (!query.filter || query.filter->matches(*entity, schema)) hits.push_back(entity);

  if (!query.order_by.empty()) {
    // Keys are resolved once per entity; comparison errors surface from inside the sort.
    std::vector<std::pair<std::vector<Value>, const json::object*>> keyed;
    for (const json::object* entity : hits) {
      std::vector<Value> keys;
      for (const auto& item : query.order_by) keys.push_back(resolve_path(*entity, item.path, schema));
      keyed.emplace_back(std::move(keys), entity);
    }
    // stable_sort keeps input order for entities whose keys all tie. Each key's direction flips
    // its own sign test, and later keys only break ties left by earlier ones.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      for (std::size_t i = 0; i < query.order_by.size(); ++i) {
        const int c = order_values(a.first[i], b.first[i]);
        if (c != 0) return query.order_by[i].descending ? c > 0 : c < 0;
      }
      return false;
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) hits[i] = keyed[i].second;
  }

  json::object reply;
  reply["@odata.context"] = context_url;
  if (query.count) reply["@odata.count"] = static_cast<std::int64_t>(hits.size());
  json::array value;
  // Skip is clamped to the hit count, and top is clamped before the addition so that a huge $top
  // cannot wrap. For example, 10 hits with $skip=2 and $top=3 give first 2 and last 5, returning
  // entries 2, 3 and 4.
  const std::size_t first = std::min(query.skip, hits.size());
  std::size_t last = hits.size();
  if (query.top) last = std::min(last, first + std::min(*query.top, hits.size()));
  for (std::size_t i = first; i < last; ++i) value.push_back(project(*hits[i], query.shape, schema));
  reply["value"] = std::move(value);
  return reply;
}

}  // namespace castwell_sim
