#pragma once
// Small text helpers shared by the stand-in's parsers and handlers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace castwell_sim {

// ASCII-only case folding: resource names, property names and OData keywords are ASCII.
std::string to_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string_view trim(std::string_view text);

// Characters (Unicode code points) of a UTF-8 text: length limits count these,
// not bytes, so "é" is one character.
std::size_t character_count(std::string_view text);

// Percent-decodes byte-wise; a '%' without two hex digits makes it fail.
std::optional<std::string> percent_decode(std::string_view text);

// 8-4-4-4-12 hexadecimal digits.
bool is_guid(std::string_view text);

// Standard alphabet, padded, groups of four; what a photo must be.
bool is_strict_base64(std::string_view text);

}  // namespace castwell_sim
