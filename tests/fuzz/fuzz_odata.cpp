// Fuzz target: caller text turned into OData query text. A string literal is
// always one quoted token whose inside holds no raw quote, blank or
// delimiter; a whole-number test either gives decimal digits or refuses.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "Castwell/odata_text.hpp"
#include "errors/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string literal = krl::odata_string_literal(text);
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') std::abort();
    // Inside the quotes only unreserved characters and %XX escapes, which
    // decode to the caller's text with each quote doubled.
    const std::string_view inner(literal.data() + 1, literal.size() - 2);
    std::string decoded;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        const char c = inner[i];
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            decoded += c;
            continue;
        }
        if (c != '%' || i + 2 >= inner.size() || !std::isxdigit(static_cast<unsigned char>(inner[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(inner[i + 2])))
            std::abort();
        decoded += static_cast<char>(std::stoi(std::string(inner.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    std::string expected;
    for (const char c : text) {
        expected += c;
        if (c == '\'') expected += c;
    }
    if (decoded != expected) std::abort();
    for (const boost::json::value& value :
         {boost::json::value(boost::json::string(text)), boost::json::value(static_cast<double>(size) / 3.0)}) {
        try {
            const std::string digits = krl::whole_number_text(value, "offset");
            if (digits.empty()) std::abort();
            for (std::size_t i = 0; i < digits.size(); ++i)
                if (!(digits[i] >= '0' && digits[i] <= '9') && !(i == 0 && digits[i] == '-')) std::abort();
        } catch (const krl::InvalidInputError&) {
        } catch (const krl::WrongTypeError&) {
        }
    }
    return 0;
}
