/*
 * Splits a request URI into its path and query and assembles the dispatcher's event object,
 * parsing the body into the given storage.
 */
#include "server/build_event.hpp"

#include <boost/json.hpp>

#include "utils/json_text.hpp"
#include "utils/query_string.hpp"

namespace krl {

namespace json = boost::json;

json::value build_event(std::string_view uri, const std::optional<std::string_view>& body,
                        json::storage_ptr storage) {
    std::string_view path = uri;
    std::string_view query;
    // The fragment is dropped first, so "/a?x=1#f" yields path "/a" and query "x=1". Without a '?'
    // the query stays empty.
    if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (const auto q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    json::object event(storage);
    event["context"] = json::object{{"resource-path", path}};
    event["params"] = json::object{{"querystring", parse_query_string(query)}};
    if (body) event["body-json"] = parse_json(*body, storage);
    return json::value(std::move(event));
}

}  // namespace krl
