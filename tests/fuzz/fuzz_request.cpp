// Fuzz target: the event record built from a request target and body. The
// first line of the input is the target, the rest the body. Bad JSON is an
// InvalidInputError; nothing else may escape, and a record always comes back
// with its members in place; its masked, bounded log text never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "errors/errors.hpp"
#include "server/build_event.hpp"
#include "utils/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const std::string_view uri = input.substr(0, split);
    std::optional<std::string_view> body;
    if (split != std::string_view::npos) body = input.substr(split + 1);
    try {
        const boost::json::value event = krl::build_event(uri, body);
        if (!event.is_object() || !event.as_object().contains("context")) std::abort();
        const std::string_view secrets[] = {"password", "token"};
        if (krl::to_json_log_text(event, 1000, secrets).size() > 1100) std::abort();
    } catch (const krl::InvalidInputError&) {
    }
    return 0;
}
