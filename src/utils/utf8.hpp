#pragma once
// UTF-8 decoding shared by the JSON writer, the query-string reader and the
// INI reader. Ill-formed input is never an error here: each maximal ill-formed
// subsequence becomes one U+FFFD, the way most decoders "replace".
#include <cstddef>
#include <string>
#include <string_view>

namespace krl::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at text[pos] and advances pos past it. Returns
// kReplacement (advancing past the ill-formed bytes) for bad input.
char32_t next(std::string_view text, std::size_t& pos) noexcept;

// True when the whole text is well-formed UTF-8.
bool is_valid(std::string_view text) noexcept;

// Byte offset of the first ill-formed sequence, or npos.
std::size_t first_invalid(std::string_view text) noexcept;

// The text with every ill-formed subsequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

void append(std::string& out, char32_t code_point);

}  // namespace krl::utf8
