#include "server/build_event.hpp"

#include <boost/json.hpp>

#include "utils/json_text.hpp"
#include "utils/query_string.hpp"

namespace krl {

namespace json = boost::json;

json::value build_event(std::string_view uri, const std::optional<std::string_view>& body) {
    std::string_view path = uri;
    std::string_view query;
    if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (const auto q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    json::object event;
    event["context"] = json::object{{"resource-path", path}};
    event["params"] = json::object{{"querystring", parse_query_string(query)}};
    if (body) event["body-json"] = parse_json(*body);
    return event;
}

json::value mask_secrets(const json::value& value) {
    if (const auto* obj = value.if_object()) {
        json::object out;
        for (const auto& member : *obj) {
            if (member.key() == "password" || member.key() == "token")
                out[member.key()] = "********";
            else
                out[member.key()] = mask_secrets(member.value());
        }
        return out;
    }
    if (const auto* arr = value.if_array()) {
        json::array out;
        for (const auto& element : *arr) out.push_back(mask_secrets(element));
        return out;
    }
    return value;
}

}  // namespace krl
