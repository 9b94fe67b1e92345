/*
 * Converts bytes to base64 text in the standard or the URL-safe alphabet, and converts such text
 * back to bytes. Encoding maps each 3 input bytes to 4 symbols. Decoding looks each symbol up in a
 * 256-entry reverse table built at compile time from the alphabet. The standard form writes "="
 * padding, and its decoder requires a length that is a multiple of 4 and strips at most two
 * trailing "=" before the shared decoder runs. The URL form neither writes nor expects padding,
 * and malformed input in either form raises InvalidInputError.
 */
#include "utils/base64.hpp"

#include <array>
#include <cstdint>

#include "errors/errors.hpp"

namespace krl {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using ReverseTable = std::array<std::int8_t, 256>;

// Every entry starts at -1, so a byte outside the alphabet reads negative; each alphabet character
// maps to its index 0..63.
constexpr ReverseTable make_reverse(std::string_view alphabet) {
    ReverseTable table{};
    for (auto& entry : table) entry = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr ReverseTable kStandardReverse = make_reverse(kStandard);
constexpr ReverseTable kUrlReverse = make_reverse(kUrl);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
    const std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
    // Example with 5 bytes: whole 1 and rest 2, giving 8 characters padded or 7 unpadded. Filling
    // with '=' means the padding slots are already written and only real symbols get overwritten.
    std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
    char* o = out.data();
    // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the high
    // bits of n.
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (std::size_t i = 0; i < whole * 3; i += 3, o += 4) {
        // Example: "Man" is 0x4D616E, which splits into 6-bit indexes 19, 22, 5, 46 and gives
        // "TWFu".
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        o[0] = alphabet[n >> 18 & 63];
        o[1] = alphabet[n >> 12 & 63];
        o[2] = alphabet[n >> 6 & 63];
        o[3] = alphabet[n & 63];
    }
    if (rest) {
        const std::size_t i = whole * 3;
        // A missing byte counts as zero, so one leftover byte gives two symbols and two leftover
        // bytes give three.
        const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        o[0] = alphabet[n >> 18 & 63];
        o[1] = alphabet[n >> 12 & 63];
        if (rest == 2) o[2] = alphabet[n >> 6 & 63];
    }
    return out;
}

// Decodes unpadded symbols; `what` names the form in the error text.
std::string decode_symbols(std::string_view text, const ReverseTable& reverse, const char* what) {
    // A single leftover symbol carries only 6 bits, which is less than one byte.
    if (text.size() % 4 == 1)
        throw InvalidInputError(std::string("Invalid ") + what + ": impossible length");
    // Each full group of 4 symbols gives 3 bytes, and a leftover of 2 or 3 symbols gives 1 or 2
    // bytes; for example, 7 symbols give 5 bytes.
    std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
    char* o = out.data();
    const auto fail = [&](std::size_t i) {
        return InvalidInputError(std::string("Invalid ") + what + ": unexpected character at position " +
                                 std::to_string(i));
    };
    // Four symbols at a time; a symbol outside the alphabet makes the OR negative.
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4, o += 3) {
        const std::int8_t a = reverse[static_cast<unsigned char>(text[i])];
        const std::int8_t b = reverse[static_cast<unsigned char>(text[i + 1])];
        const std::int8_t c = reverse[static_cast<unsigned char>(text[i + 2])];
        const std::int8_t d = reverse[static_cast<unsigned char>(text[i + 3])];
        // This loop always stops, because at least one of the four symbols is negative; it rescans
        // only to report the exact offending position.
        if ((a | b | c | d) < 0) {
            for (std::size_t k = i;; ++k)
                if (reverse[static_cast<unsigned char>(text[k])] < 0) throw fail(k);
        }
        const auto n = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                       static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
        o[0] = static_cast<char>(n >> 16);
        o[1] = static_cast<char>(n >> 8);
        o[2] = static_cast<char>(n);
    }
    std::uint32_t acc = 0;
    int bits = 0;
    // Each symbol adds 6 bits, and a byte is written once 8 are held; bits left below a full byte
    // are dropped.
    for (; i < text.size(); ++i) {
        const std::int8_t v = reverse[static_cast<unsigned char>(text[i])];
        if (v < 0) throw fail(i);
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        throw InvalidInputError("Invalid base64: length is not a multiple of 4");
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return decode_symbols(text.substr(0, text.size() - padding), kStandardReverse, "base64");
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::string base64url_decode(std::string_view text) {
    // No length check happens here; decode_symbols rejects only a length that leaves one symbol
    // over.
    return decode_symbols(text, kUrlReverse, "base64url");
}

}  // namespace krl
