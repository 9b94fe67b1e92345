// Fuzz target: the syntax checks answer pass or fail for any bytes, and
// is_base64 agrees with the decoder: text it passes always decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "errors/errors.hpp"
#include "utils/base64.hpp"
#include "utils/checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)krl::is_hex(text);
    (void)krl::is_email(text);
    (void)krl::is_uuid(text);
    (void)krl::is_url(text);
    if (krl::is_base64(text)) {
        // The check lets one final line feed through; what precedes it decodes.
        const std::string_view body = !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
        try {
            (void)krl::base64_decode(body);
        } catch (const krl::InvalidInputError&) {
            std::abort();
        }
    }
    return 0;
}
