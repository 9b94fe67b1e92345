// Fuzz target: the event record built from a request target and body, the
// body parsed into request memory as the server does. The first line of the
// input is the target, the rest the body. Bad JSON is an InvalidInputError
// and a body too complex for its memory a JsonTooLarge; nothing else may
// escape, a record always comes back with its members in place, its masked,
// bounded log text never fails, and all its memory returns to the budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "errors/errors.hpp"
#include "server/build_event.hpp"
#include "server/request_memory.hpp"
#include "utils/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\n');
    const std::string_view uri = input.substr(0, split);
    std::optional<std::string_view> body;
    if (split != std::string_view::npos) body = input.substr(split + 1);
    static krl::RequestMemory memory(64u << 20, 0);
    try {
        auto room = memory.reserve_body("", body ? body->size() : 0);
        if (!room) std::abort();  // one request at a time always fits
        krl::JsonBodyStorage storage = memory.json_storage(body ? body->size() : 0, std::move(*room));
        const boost::json::value event = krl::build_event(uri, body, storage.storage());
        if (!event.is_object() || !event.as_object().contains("context")) std::abort();
        const std::string_view secrets[] = {"password", "token"};
        if (krl::to_json_log_text(event, 1000, secrets).size() > 1100) std::abort();
    } catch (const krl::InvalidInputError&) {
    } catch (const krl::JsonTooLarge&) {
    }
    if (memory.held() != 0) std::abort();
    return 0;
}
