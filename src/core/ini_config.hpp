#pragma once
// The configuration object: a parsed INI file of named sections holding text
// values. Section names are case-sensitive, key names are not (stored lower
// case); keys of DEFAULT are visible in every section. "%(name)s" references
// are substituted when a value is read. Built once at start-up, then only read.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace krl {

// Raised when a file breaks the format rules (duplicate section or key, a key
// before any section, a stray line). The message describes file and line.
class IniFormatError : public ConfigError {
public:
    using ConfigError::ConfigError;
};

class IniConfig {
public:
    static constexpr const char* kDefaultSection = "DEFAULT";

    // Parses INI text; `source` names the file in error messages.
    static IniConfig parse(std::string_view text, const std::string& source = "<string>");
    // Reads a file; a file that does not exist reads as empty.
    static IniConfig read_file(const std::string& path);
    // Reads a file as start-up does: a format fault (or a file that cannot be
    // read) ends the reading there. What was read before the faulty line is
    // kept and returned; the failure's description goes to `fault`, which is
    // left empty when the whole file was read.
    static IniConfig read_file_up_to_fault(const std::string& path, std::string& fault);

    // True for a section of the file (DEFAULT counts as no section).
    bool has_section(const std::string& section) const;
    // Key present in the section or in DEFAULT (any case of the key name).
    bool has_option(const std::string& section, const std::string& key) const;
    // The value after substitution. Throws ConfigError when the section or key
    // is missing or the value holds a "%" that is not "%%" or "%(name)s".
    std::string get(const std::string& section, const std::string& key) const;
    // 1/yes/true/on and 0/no/false/off in any case; anything else throws ConfigError.
    bool get_bool(const std::string& section, const std::string& key) const;
    // Decimal whole number (surrounding white space allowed); else ConfigError.
    long long get_int(const std::string& section, const std::string& key) const;

    // Sets a key's raw text (used at start-up only). Creates a missing section;
    // section DEFAULT is always available.
    void set(const std::string& section, const std::string& key, const std::string& value);
    void add_section(const std::string& section);

    // Section names of the file, in order (without DEFAULT).
    std::vector<std::string> sections() const;

    // The whole object in the written form: DEFAULT first when it has keys,
    // then each section: "[name]", one "key = value" line per key, an empty line.
    std::string write() const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> items;  // lower-case key, raw value
        const std::string* find(const std::string& lower_key) const;
    };
    // Reads lines into this object until the end or the first format fault
    // (thrown); either way the values read are complete.
    void parse_into(std::string_view text, const std::string& source);
    void read_lines(std::string_view text, const std::string& source);
    void trim_values();
    const Section* find_section(const std::string& name) const;
    Section* find_section(const std::string& name);
    const std::string* raw_lookup(const std::string& section, const std::string& lower_key) const;
    std::string interpolate(const std::string& section, const std::string& key,
                            const std::string& raw, int depth) const;

    Section defaults_{kDefaultSection, {}};
    std::vector<Section> sections_;
};

}  // namespace krl
