/*
 * Parses INI text into a DEFAULT section plus an ordered list of named sections, answers lookups
 * with DEFAULT as fallback, substitutes "%(name)s" references on read, and writes the object back
 * as text. read_lines walks the lines once, tracking the current section and the value that
 * deeper-indented continuation lines extend. parse_into runs trim_values afterwards even when a
 * format fault is thrown, so a partly read object still has finished values. get finds the
 * section, lowers the key, takes the raw text from raw_lookup and passes it through interpolate,
 * which recurses for nested references up to a depth limit; get_bool and get_int build on get.
 */
#include "core/ini_config.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <filesystem>

#include "utils/utf8.hpp"

namespace krl {

namespace {

// interpolate starts at depth 1, so a chain of references more than ten levels deep, which
// includes any reference cycle, throws instead of recursing without end.
constexpr int kMaxSubstitutionDepth = 10;
constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// An all-whitespace input yields an empty view; a non-empty result points into the caller's
// storage and must not outlive it.
std::string_view trim(std::string_view s) {
    const std::size_t begin = s.find_first_not_of(kWhitespace);
    if (begin == std::string_view::npos) return {};
    const std::size_t end = s.find_last_not_of(kWhitespace);
    return s.substr(begin, end - begin + 1);
}

std::string rtrim(std::string s) {
    const std::size_t end = s.find_last_not_of(kWhitespace);
    // For an all-whitespace string npos maps to erasing from 0, leaving it empty.
    s.erase(end == std::string::npos ? 0 : end + 1);
    return s;
}

// Lowers ASCII A-Z only; other bytes, including those of multi-byte UTF-8 characters, pass through
// unchanged.
std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

// Appends instead of "'" + text + "'": GCC 12 warns falsely (-Wrestrict) on
// that form in optimised builds.
std::string in_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    out += s;
    out += '\'';
    return out;
}

// Splits at "\n", "\r\n" and lone "\r", like a text file read line by line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // "a\r\nb\rc\n" gives "a", "b", "c": the final terminator adds no line, but "a\n\n" gives "a"
    // and "".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    // Keeps a last line that has no terminator.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Keeps the line number with the problem; the line's text is left out on
// purpose because it may hold a password.
[[noreturn]] void format_error(const std::string& source, std::size_t line, const std::string& what) {
    throw IniFormatError("While reading from " + in_quotes(source) + " [line " + std::to_string(line) + "]: " + what);
}

}  // namespace

// Stored keys are already lower case, so the caller must pass a lowered key for a match.
const std::string* IniConfig::Section::find(const std::string& lower_key) const {
    for (const auto& [key, value] : items)
        if (key == lower_key) return &value;
    return nullptr;
}

const IniConfig::Section* IniConfig::find_section(const std::string& name) const {
    // DEFAULT is never stored in sections_, so its name always resolves to defaults_.
    if (name == kDefaultSection) return &defaults_;
    for (const auto& section : sections_)
        if (section.name == name) return &section;
    return nullptr;
}

IniConfig::Section* IniConfig::find_section(const std::string& name) {
    // Reuses the const search; removing const is valid because this overload is only reached
    // through a non-const object.
    return const_cast<Section*>(std::as_const(*this).find_section(name));
}

IniConfig IniConfig::parse(std::string_view text, const std::string& source) {
    IniConfig config;
    config.parse_into(text, source);
    return config;
}

void IniConfig::parse_into(std::string_view text, const std::string& source) {
    try {
        read_lines(text, source);
    } catch (const IniFormatError&) {
        // Trimming before the rethrow gives read_file_up_to_fault values without the newlines that
        // trailing blank lines left behind.
        trim_values();
        throw;
    }
    trim_values();
}

// Trailing blank lines collected while reading are not part of a value.
void IniConfig::trim_values() {
    for (auto& [key, value] : defaults_.items) value = rtrim(std::move(value));
    for (auto& section : sections_)
        for (auto& [key, value] : section.items) value = rtrim(std::move(value));
}

void IniConfig::read_lines(std::string_view text, const std::string& source) {
    IniConfig& config = *this;
    Section* current = nullptr;
    std::string* current_value = nullptr;  // the value continuation lines extend
    // Indent of the last key line; a later line is a continuation only when indented deeper than
    // this.
    std::size_t indent_level = 0;
    std::set<std::string> sections_seen;
    std::set<std::pair<std::string, std::string>> keys_seen;

    const auto lines = split_lines(text);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::size_t line_no = index + 1;
        const std::string_view line = lines[index];
        // Every line is checked, comment lines included.
        if (!utf8::is_valid(line)) format_error(source, line_no, "not valid UTF-8 text");

        const std::string_view stripped = trim(line);
        // A line is a comment only when '#' or ';' is its first non-blank character; such a
        // character later in a value stays part of it.
        if (!stripped.empty() && (stripped.front() == '#' || stripped.front() == ';')) continue;
        if (stripped.empty()) {
            // A blank line inside a value is kept if more continuation follows.
            if (current_value != nullptr) *current_value += '\n';
            continue;
        }

        // stripped is non-empty here, so indent is never npos.
        const std::size_t indent = line.find_first_not_of(kWhitespace);
        // A line at the key's indent or shallower ends the value and is read as a header or key
        // line, which also sets the new indent level.
        if (current_value != nullptr && indent > indent_level) {
            *current_value += '\n';
            *current_value += stripped;
            continue;
        }
        indent_level = indent;
        current_value = nullptr;

        const std::size_t close = stripped.rfind(']');
        // close >= 2 needs at least one name character, so "[]" falls through and fails as a line
        // without '=' or ':'. The name is not trimmed, and text after the last ']' is dropped:
        // "[s] x" names section "s".
        if (stripped.front() == '[' && close != std::string_view::npos && close >= 2) {
            const std::string name(stripped.substr(1, close - 1));
            if (!sections_seen.insert(name).second)
                format_error(source, line_no, "section " + in_quotes(name) + " already exists");
            if (name == kDefaultSection) {
                current = &config.defaults_;
            } else {
                config.sections_.push_back(Section{name, {}});
                // push_back can move the earlier sections, so current is taken from back() after
                // it.
                current = &config.sections_.back();
            }
            continue;
        }
        if (current == nullptr)
            throw IniFormatError("File contains no section headers: " + in_quotes(source) + " [line " +
                                 std::to_string(line_no) + "] has a key or text before the first [section]");

        const std::size_t separator = stripped.find_first_of("=:");
        if (separator == std::string_view::npos)
            format_error(source, line_no, "not a section header, key line, continuation or comment");
        const std::string key = to_lower(trim(stripped.substr(0, separator)));
        if (key.empty()) format_error(source, line_no, "key line without a key name");
        // Pairs are keyed by section name, so the same key may appear once in DEFAULT and once in
        // each section.
        if (!keys_seen.emplace(current->name, key).second)
            format_error(source, line_no,
                         "option " + in_quotes(key) + " in section " + in_quotes(current->name) + " already exists");
        current->items.emplace_back(key, std::string(trim(stripped.substr(separator + 1))));
        // Taken after emplace_back, because growing items can move the earlier values.
        current_value = &current->items.back().second;
    }
}

namespace {

// The file's text; nullopt when it does not exist.
std::optional<std::string> file_text(const std::string& path) {
    std::error_code ec;
    // An error while checking existence also counts as a missing file.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("Cannot read configuration file " + in_quotes(path));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ConfigError("Cannot read configuration file " + in_quotes(path));
    return std::move(text).str();
}

}  // namespace

IniConfig IniConfig::read_file(const std::string& path) {
    const auto text = file_text(path);
    // A missing file gives an empty object, not an error.
    return text ? parse(*text, path) : IniConfig{};
}

IniConfig IniConfig::read_file_up_to_fault(const std::string& path, std::string& fault) {
    fault.clear();
    IniConfig config;
    try {
        if (const auto text = file_text(path)) config.parse_into(*text, path);
    } catch (const ConfigError& e) {
        fault = e.what();
    }
    return config;
}

bool IniConfig::has_section(const std::string& section) const {
    // Excludes DEFAULT explicitly, because find_section resolves that name.
    return section != kDefaultSection && find_section(section) != nullptr;
}

bool IniConfig::has_option(const std::string& section, const std::string& key) const {
    const std::string lower = to_lower(key);
    // For DEFAULT only its own keys count.
    if (section == kDefaultSection) return defaults_.find(lower) != nullptr;
    const Section* s = find_section(section);
    // An unknown section gives false even when DEFAULT holds the key.
    return s != nullptr && (s->find(lower) != nullptr || defaults_.find(lower) != nullptr);
}

const std::string* IniConfig::raw_lookup(const std::string& section, const std::string& lower_key) const {
    // A key in the section shadows the same key in DEFAULT.
    if (const Section* s = find_section(section))
        if (const std::string* value = s->find(lower_key)) return value;
    return defaults_.find(lower_key);
}

std::string IniConfig::get(const std::string& section, const std::string& key) const {
    // Checked first so a missing section is reported even when DEFAULT holds the key.
    if (find_section(section) == nullptr) throw ConfigError("No section: " + in_quotes(section));
    const std::string lower = to_lower(key);
    const std::string* raw = raw_lookup(section, lower);
    if (raw == nullptr) throw ConfigError("No option " + in_quotes(lower) + " in section: " + in_quotes(section));
    return interpolate(section, lower, *raw, 1);
}

// Error texts name the option but never show its value: it may be a secret.
std::string IniConfig::interpolate(const std::string& section, const std::string& key, const std::string& raw,
                                   int depth) const {
    // Made only for an error: every value read goes through here.
    const auto where = [&] { return "option " + in_quotes(key) + " in section " + in_quotes(section); };
    if (depth > kMaxSubstitutionDepth)
        throw ConfigError("Recursion limit exceeded in value substitution: " + where() +
                          " contains an interpolation key which cannot be substituted in " +
                          std::to_string(kMaxSubstitutionDepth) + " steps");
    std::string out;
    std::string_view rest = raw;
    while (!rest.empty()) {
        const std::size_t percent = rest.find('%');
        out += rest.substr(0, percent);
        // With no '%' left, substr(0, npos) has already appended all the remaining text.
        if (percent == std::string_view::npos) break;
        rest.remove_prefix(percent);
        // A lone '%' at the end reads as '\0' and so reaches the error branch.
        const char next = rest.size() > 1 ? rest[1] : '\0';
        if (next == '%') {
            out += '%';
            rest.remove_prefix(2);
        } else if (next == '(') {
            const std::size_t close = rest.find(')');
            // "%()s" is rejected by close == 2, and 's' must follow ')' directly. Example:
            // "%(home)s/x" gives name "home" and leaves "/x".
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's')
                throw ConfigError("Bad value substitution: " + where() +
                                  ": bad interpolation variable reference (expected %(name)s)");
            const std::string name = to_lower(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            // The referenced name is looked up in the same section, then in DEFAULT.
            const std::string* value = raw_lookup(section, name);
            if (value == nullptr)
                throw ConfigError("Bad value substitution: " + where() + " contains an interpolation key " +
                                  in_quotes(name) + " which is not a valid option name");
            // Text without '%' is copied as is; other text goes one level deeper, and errors still
            // name the option that was read.
            if (value->find('%') != std::string::npos)
                out += interpolate(section, key, *value, depth + 1);
            else
                out += *value;
        } else {
            throw ConfigError("Bad value substitution: " + where() +
                              ": '%' must be followed by '%' or '(' (write '%%' for a literal percent sign)");
        }
    }
    return out;
}

bool IniConfig::get_bool(const std::string& section, const std::string& key) const {
    // Lowered before comparing, so "YES" is true; the error shows the lowered text.
    const std::string value = to_lower(get(section, key));
    if (value == "1" || value == "yes" || value == "true" || value == "on") return true;
    if (value == "0" || value == "no" || value == "false" || value == "off") return false;
    throw ConfigError("Not a boolean: " + in_quotes(value) + " (option " + in_quotes(to_lower(key)) + " in section " +
                      in_quotes(section) + ")");
}

long long IniConfig::get_int(const std::string& section, const std::string& key) const {
    const std::string value = get(section, key);
    // The return type only lets "return fail();" compile; the lambda always throws.
    const auto fail = [&]() -> long long {
        throw ConfigError("Not a whole number: " + in_quotes(value) + " (option " + in_quotes(to_lower(key)) +
                          " in section " + in_quotes(section) + ")");
    };
    std::string_view text = trim(value);
    std::string digits;
    // A '+' is dropped because std::from_chars does not accept it for integers.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') digits += '-';
        text.remove_prefix(1);
    }
    // Single underscores may group digits, as in 1_000.
    bool after_digit = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
            after_digit = true;
        } else if (c == '_' && after_digit) {
            after_digit = false;
        } else {
            return fail();
        }
    }
    // Also rejects a lone sign or empty text.
    if (!after_digit) return fail();
    long long result = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
    // A value outside long long, such as 9223372036854775808, fails with an out-of-range code.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return fail();
    return result;
}

void IniConfig::set(const std::string& section, const std::string& key, const std::string& value) {
    // DEFAULT resolves to defaults_, so set never adds it to sections_.
    Section* s = find_section(section);
    if (s == nullptr) {
        sections_.push_back(Section{section, {}});
        s = &sections_.back();
    }
    const std::string lower = to_lower(key);
    for (auto& [k, v] : s->items) {
        // An existing key is replaced in place and keeps its position.
        if (k == lower) {
            v = value;
            return;
        }
    }
    s->items.emplace_back(lower, value);
}

void IniConfig::add_section(const std::string& section) {
    if (section == kDefaultSection) throw ConfigError("Invalid section name: " + in_quotes(section));
    if (find_section(section) != nullptr) throw ConfigError("Section " + in_quotes(section) + " already exists");
    sections_.push_back(Section{section, {}});
}

std::vector<std::string> IniConfig::sections() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const auto& section : sections_) names.push_back(section.name);
    return names;
}

std::string IniConfig::write() const {
    std::string out;
    const auto write_section = [&out](const Section& section) {
        out += "[" + section.name + "]\n";
        for (const auto& [key, value] : section.items) {
            std::string continued;
            // Continuation lines are indented so the value reads back the same.
            for (const char c : value) {
                continued += c;
                // A tab after each newline makes read_lines take the next line as a continuation;
                // an empty line in a value is written as a lone tab and reads back as a blank
                // line.
                if (c == '\n') continued += '\t';
            }
            out += key + " = " + continued + "\n";
        }
        out += "\n";
    };
    // DEFAULT is written only when it has keys, and always first.
    if (!defaults_.items.empty()) write_section(defaults_);
    for (const auto& section : sections_) write_section(section);
    return out;
}

}  // namespace krl
