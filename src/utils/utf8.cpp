/*
 * Decodes one UTF-8 sequence at a time and applies the Unicode maximal-subpart rule to bad input.
 * decode is the single decoder behind next, first_invalid and is_valid. sanitize returns valid
 * text as it is; otherwise it re-encodes each decoded code point with append, so every ill-formed
 * subsequence becomes one U+FFFD.
 */
#include "utils/utf8.hpp"

namespace krl::utf8 {

namespace {

// length is the number of bytes consumed: the whole sequence when ok, otherwise the bytes up to
// the one that broke it.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool ok;
};

// Follows the Unicode "maximal subpart" practice: an ill-formed sequence is
// cut at the first byte that cannot continue it.
Decoded decode(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads text[pos] unchecked, so pos must be below text.size().
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t length = 0;
    // The allowed range of the first continuation byte; some lead bytes narrow it below.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t cp = 0;
    // C0 and C1 are absent because any two-byte form they start is overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        // E0 followed by 80..9F would be an overlong three-byte form.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        // F0 followed by 80..8F would be an overlong four-byte form.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // A stray continuation byte, C0, C1 or F5..FF becomes one replacement covering just that
        // byte.
        return {kReplacement, 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        // A sequence cut off by the end of the text consumes the lead and the continuation bytes
        // that were present.
        if (pos + i >= text.size()) return {kReplacement, i, false};
        const unsigned char b = byte(pos + i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // The offending byte is not consumed, so it starts the next sequence: E2 82 41 gives
        // U+FFFD with length 2, then 'A'.
        if (b < lo || b > hi) return {kReplacement, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length, true};
}

}  // namespace

char32_t next(std::string_view text, std::size_t& pos) noexcept {
    const Decoded d = decode(text, pos);
    // length is at least 1, so repeated calls always make progress.
    pos += d.length;
    return d.code_point;
}

std::size_t first_invalid(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decode(text, pos);
        if (!d.ok) return pos;
        pos += d.length;
    }
    return std::string_view::npos;
}

bool is_valid(std::string_view text) noexcept {
    return first_invalid(text) == std::string_view::npos;
}

// Writes the shortest form for cp; there is no range check, so callers pass at most U+10FFFF.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string sanitize(std::string_view text) {
    // Well-formed text is copied unchanged.
    if (is_valid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) append(out, next(text, pos));
    return out;
}

}  // namespace krl::utf8
