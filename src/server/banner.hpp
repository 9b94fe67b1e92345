#pragma once
// The console title and the start-up banner.
#include <string>

namespace krl {

inline constexpr const char* app_title = "Wexholt Ruzidiz KRL";
inline constexpr const char* banner_text = "Wexholt Ruzidizceuticals Visitor Server";
inline constexpr const char* debug_marker = " - DEBUG MODE";

// Empty line, four 107-character lettering lines, the rule, an empty line,
// the version line, the rule, an empty line.
std::string banner(const std::string& version, bool debug);
// The version line: 107 characters whenever the texts fit.
std::string version_line(const std::string& version, bool debug);
// The escape sequence that sets a terminal's title.
std::string title_sequence(bool debug);

}  // namespace krl
