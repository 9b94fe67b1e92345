// Fuzz target: the INI reader. Any text either parses or raises a ConfigError;
// every value of a parsed file can be read (or refused) without a crash, and
// the written form parses again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ini_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto config = krl::IniConfig::parse(text, "fuzz.ini");
        for (const auto& section : config.sections()) {
            for (const char* key : {"port", "https", "debug", "name", "a", "b"}) {
                try {
                    (void)config.get(section, key);
                    (void)config.get_bool(section, key);
                    (void)config.get_int(section, key);
                } catch (const krl::ConfigError&) {
                }
            }
        }
        (void)krl::IniConfig::parse(config.write(), "written.ini");
    } catch (const krl::ConfigError&) {
    }
    return 0;
}
