/*
 * Byte-wise ASCII text helpers used by the parsers and handlers: case folding and comparison,
 * trimming, UTF-8 code point counting, percent-decoding and format checks for GUIDs and base64.
 * Bytes at or above 0x80 are never folded or treated as hex digits, so multi-byte UTF-8 passes
 * through them unchanged. Every function is free of shared state.
 */
#include "text_util.hpp"

#include <algorithm>
#include <cctype>

namespace castwell_sim {

namespace {

// Only 'A' to 'Z' are mapped; every other byte, including each byte of a multi-byte UTF-8
// sequence, comes back as it was.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for any non-hex byte, which percent_decode and is_guid both use as their rejection
// signal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // The size check runs first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::size_t character_count(std::string_view text) {
  // Every code point has exactly one byte that is not a continuation byte (10xxxxxx).
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // For "é", stored as 0xC3 0xA9, only 0xC3 passes (0xA9 & 0xC0 is 0x80), giving a count of 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Empty or all-whitespace input yields an empty view; any non-empty result points into the
  // caller's text, which must outlive it.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the '%': for "%41" (size 3) at i = 0, 2 >= 3 is false and the
    // pair decodes to 4 * 16 + 1 = 65.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // A '+' is copied as it is, not turned into a space, and decoded bytes are not checked as
    // UTF-8.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool is_guid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Upper and lower case hex digits are both accepted, and no braces are allowed around the
    // digits.
    if (hyphen_place ? text[i] != '-' : hex_value(text[i]) < 0) return false;
  }
  return true;
}

bool is_strict_base64(std::string_view text) {
  // An empty text has length 0, passes this check and loops zero times, so it counts as valid.
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_b64_char(c)) continue;
    // Padding only at the very end: "x===" is never valid, "xx==" and "xxx=" are.
    const std::size_t from_end = text.size() - i;
    if (c != '=' || from_end > 2) return false;
    // At the second-to-last position an '=' is only valid when the last character is also '=', so
    // "ab=c" fails here.
    if (from_end == 2 && text.back() != '=') return false;
  }
  return true;
}

}  // namespace castwell_sim
