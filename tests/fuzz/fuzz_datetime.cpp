// Fuzz target: the create date-time reader. Any text is either refused as bad
// input or normalised into a form the reader accepts again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "Castwell/create_datetime.hpp"
#include "errors/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto extended = krl::extended_datetime(text)) {
        if (krl::extended_datetime(*extended) != extended) std::abort();
        (void)krl::create_datetime_for_body(*extended);
    }
    try {
        (void)krl::create_datetime(boost::json::value(boost::json::string(text)), "fromDateTimeValid");
    } catch (const krl::InvalidInputError&) {
    } catch (const krl::WrongTypeError&) {
    }
    return 0;
}
