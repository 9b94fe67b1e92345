#pragma once
// How a GET's target maps to a file under the static directory: the
// content-type table, the stem/extension split, the index and .html
// defaults, and the check that the path stays inside the directory.
#include <optional>
#include <string>
#include <string_view>

namespace krl {

inline constexpr const char* DIRECTORY = "www";

// Content type for an extension of the table (exact, case-sensitive).
std::optional<std::string_view> content_type_for(std::string_view extension);

// The path component of a URL reference: scheme, authority, query and
// fragment removed; percent-escapes left as written.
std::string url_reference_path(std::string_view reference);

// (stem, extension): the extension runs from the last "." of the last path
// segment when that segment has a character other than "." before the dot.
std::pair<std::string, std::string> split_extension(std::string_view path);

struct StaticLookup {
    enum class Outcome { Serve, ForbiddenExtension, Outside };
    Outcome outcome = Outcome::Serve;
    std::string request_path;  // path logged as "Request Path: "
    std::string extension;     // after the defaults
    std::string file;          // path relative to the working directory
    std::string content_type;
};

// Applies the rules to a request target (its first character is dropped).
StaticLookup lookup_static(std::string_view target, std::string_view directory = DIRECTORY);

}  // namespace krl
