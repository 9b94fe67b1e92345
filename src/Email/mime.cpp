/*
 * Turns a MailMessage into the multipart/mixed text an SMTP server receives. build_message writes
 * the top-level headers through header_line, which either folds printable ASCII at spaces or
 * writes RFC 2047 encoded words. It then writes the HTML part, as 7bit with CRLF line ends when
 * fits_7bit allows and otherwise base64-encoded by append_base64_folded, and then the optional
 * attachment, whose content is already base64 and is only folded by append_folded. Each part opens
 * with "--boundary", and the text ends with the closing delimiter. The only shared state is
 * kPairs, a lookup table built at compile time and read by encode_groups.
 */
#include "Email/mime.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "utils/base64.hpp"
#include "utils/utf8.hpp"

namespace krl::mime {

namespace {

constexpr const char* kCrlf = "\r\n";

// Tab, CR, LF, DEL and any byte above 0x7e make this false, and empty text is true. A false result
// sends a header value to encoded words and a file name to RFC 2231 encoding.
bool is_printable_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// In blocks without a branch per byte, so the loop is vectorised: the
// content of a notice is a megabyte.
bool is_ascii(std::string_view text) {
    // The OR of all bytes in a block has bit 7 set exactly when one of them is 0x80 or above. The
    // test runs once per block, so a non-ASCII byte is only noticed at the end of its block.
    constexpr std::size_t kBlock = 4096;
    for (std::size_t at = 0; at < text.size(); at += kBlock) {
        const std::size_t end = std::min(text.size(), at + kBlock);
        unsigned char high = 0;
        for (std::size_t i = at; i < end; ++i) high |= static_cast<unsigned char>(text[i]);
        if (high & 0x80) return false;
    }
    return true;
}

// Text that can go out as 7bit: ASCII without NUL or lone CR, lines short enough.
bool fits_7bit(std::string_view text) {
    // Counts bytes since the last LF and leaves CR uncounted, so a line of 998 characters passes
    // and a 999th character fails. Empty text fits.
    std::size_t line = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 || c > 0x7f) return false;
        if (c == '\n') {
            line = 0;
        } else if (c == '\r') {
            // A CR must be followed directly by LF, so "a\rb" or a trailing CR sends the content
            // to base64.
            if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
        } else if (++line > kMaxLine) {
            return false;
        }
    }
    return true;
}

// Every line break as CRLF.
std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A CR that already precedes its LF is dropped and the LF writes both, so "a\r\nb\nc"
        // becomes "a\r\nb\r\nc" with no doubled CR. A lone CR is copied unchanged.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += kCrlf;
        else out += text[i];
    }
    return out;
}

// RFC 2047 encoded words of at most 75 characters, split between code points.
std::string encoded_words(std::string_view value, std::size_t first_room) {
    const std::string clean = utf8::sanitize(value);
    std::string out;
    std::size_t pos = 0;
    bool first = true;
    // The `|| first` makes an empty value still produce one encoded word.
    while (pos < clean.size() || first) {
        // "=?utf-8?b?" + base64 + "?=" is 12 + 4*ceil(n/3): 45 bytes give 72.
        std::size_t room = first ? std::min<std::size_t>(45, first_room) : 45;
        // room counts input bytes. The floor of 3 keeps at least one base64 group when header_line
        // leaves the first line almost full.
        if (room < 3) room = 3;
        std::size_t end = pos;
        while (end < clean.size()) {
            std::size_t next = end;
            utf8::next(clean, next);
            // Stops before the code point that would pass room. With room 45 and 4-byte code
            // points, eleven fit (44 bytes) and the twelfth, reaching 48, ends the word.
            if (next - pos > room) break;
            end = next;
        }
        // A code point longer than room (a 4-byte one when room is 3) would otherwise leave end at
        // pos, and the loop would not advance. Here the word carries that single code point
        // instead.
        if (end == pos && pos < clean.size()) utf8::next(clean, end);  // a code point always fits 45 bytes
        if (!first) out += "\r\n ";
        out += "=?utf-8?b?" + base64_encode(std::string_view(clean).substr(pos, end - pos)) + "?=";
        pos = end;
        first = false;
    }
    return out;
}

// Printable ASCII folded at spaces so that lines stay near 78 characters.
std::string folded_ascii(std::string_view name, std::string_view value) {
    std::string out;
    std::size_t line = name.size() + 2;
    std::size_t pos = 0;
    while (pos < value.size()) {
        // Searching from pos + 1 gives each later word its leading space. A fold therefore lands
        // before the space, and the continuation line begins with whitespace.
        std::size_t space = value.find(' ', pos + 1);
        if (space == std::string_view::npos) space = value.size();
        const std::string_view word = value.substr(pos, space - pos);
        // Folds only before a space-led word that would pass 78 columns. A word longer than the
        // room left stays on the current line; header_line has already sent runs over kMaxLine - 2
        // to encoded words.
        if (line + word.size() > 78 && pos > 0 && word.front() == ' ') {
            out += "\r\n";
            line = 0;
        }
        out += word;
        line += word.size();
        pos = space;
    }
    return out;
}

// Counts the line breaks between lines of 76. Lengths 0 and 76 need none, 77 and 152 need one, and
// 153 needs two.
constexpr std::size_t crlf_count(std::size_t length) {
    return length == 0 ? 0 : (length - 1) / kBase64LineLength;
}

// Appends base64 text in lines of 76 characters joined by CRLF (no final CRLF).
void append_folded(std::string& out, std::string_view base64) {
    if (!base64.empty() && base64.back() == '\n') base64.remove_suffix(1);
    out.reserve(out.size() + base64.size() + 2 * crlf_count(base64.size()));
    for (std::size_t pos = 0; pos < base64.size(); pos += kBase64LineLength) {
        if (pos) out += kCrlf;
        out.append(base64.substr(pos, kBase64LineLength));
    }
}

// Two base64 characters for every 12-bit value: three bytes take two lookups.
struct PairTable {
    char pairs[4096][2];
};

// Entry i holds the characters for its upper and lower six bits. For example, i = 65 (000001
// 000001) gives "BB".
constexpr PairTable make_pair_table() {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    PairTable table{};
    for (std::size_t i = 0; i < 4096; ++i) {
        table.pairs[i][0] = alphabet[i >> 6];
        table.pairs[i][1] = alphabet[i & 63];
    }
    return table;
}

constexpr PairTable kPairs = make_pair_table();

// Encodes whole groups of three bytes: `groups` groups from `in` to `out`.
inline void encode_groups(const unsigned char* in, std::size_t groups, char* out) {
    for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
        // n is the 24-bit group, and its upper and lower 12 bits each pick two characters. "Man"
        // is 0x4D616E: 0x4D6 gives "TW" and 0x16E gives "Fu", making "TWFu".
        const std::uint32_t n = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
        std::memcpy(out, kPairs.pairs[n >> 12], 2);
        std::memcpy(out + 2, kPairs.pairs[n & 0xfff], 2);
    }
}

// Appends the base64 encoding of `bytes`, folded as append_folded does, in
// one pass with no intermediate text (the content of a notice is a
// megabyte): lines are encoded into a small buffer and appended in batches.
void append_base64_folded(std::string& out, std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static_assert(kBase64LineLength % 4 == 0, "lines end between groups of four");
    constexpr std::size_t kLineBytes = kBase64LineLength / 4 * 3;  // 57 bytes make one line
    constexpr std::size_t kBatchLines = 64;
    // Four characters per started group of three: 58 bytes give 80 characters, and crlf_count(80)
    // adds room for one line break.
    const std::size_t encoded = (bytes.size() + 2) / 3 * 4;
    out.reserve(out.size() + encoded + 2 * crlf_count(encoded));
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    // Holds 64 lines of 76 characters, each with its CRLF (4992 bytes). A line writes at most 78
    // bytes, so a batch stays within the buffer.
    char batch[kBatchLines * (kBase64LineLength + 2)];
    while (left > 0) {
        char* p = batch;
        for (std::size_t line = 0; line < kBatchLines && left > 0; ++line) {
            // Compares with the start of the input rather than of the batch. The first line of a
            // later batch is therefore still preceded by CRLF, and only the first line of the
            // output is not.
            if (in != reinterpret_cast<const unsigned char*>(bytes.data())) {
                *p++ = '\r';
                *p++ = '\n';
            }
            const std::size_t take = std::min(left, kLineBytes);
            left -= take;
            encode_groups(in, take / 3, p);
            in += take / 3 * 3;
            p += take / 3 * 4;
            // Only the final line can leave bytes over, since 57 is a multiple of three. One byte
            // gives two characters and "==", two give three and "=". For example, 'M' (0x4D) makes
            // n = 0x4D0000, giving "TQ==".
            if (const std::size_t rest = take % 3; rest > 0) {  // the last one or two bytes
                const std::uint32_t n = std::uint32_t{in[0]} << 16 | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
                p[0] = kAlphabet[n >> 18];
                p[1] = kAlphabet[n >> 12 & 63];
                p[2] = rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
                p[3] = '=';
                in += rest;
                p += 4;
            }
        }
        out.append(batch, static_cast<std::size_t>(p - batch));
    }
}

}  // namespace

// Measures each run of non-space characters, and the first run also counts "Name: ". A run over
// kMaxLine - 2 sends even a printable ASCII value to encoded words, because folding at spaces
// could not shorten it.
std::string header_line(std::string_view name, std::string_view value) {
    std::string out(name);
    out += ": ";
    bool long_word = false;
    std::size_t run = name.size() + 2;
    for (char c : value) {
        run = c == ' ' ? 0 : run + 1;
        if (run > kMaxLine - 2) long_word = true;
    }
    if (is_printable_ascii(value) && !long_word) out += folded_ascii(name, value);
    else {
        // The first word shares its line with the name: "Name: " + 12 + 4*ceil(n/3) <= 76.
        const std::size_t taken = name.size() + 2 + 12;
        // first_room is the largest multiple of three bytes whose encoding fits 76 columns after
        // the name. For "Subject", taken is 21 and (76 - 21) / 4 * 3 = 39 bytes, which is 52
        // base64 characters on a 73-character line. A name long enough that taken reaches 72 gets
        // 3.
        out += encoded_words(value, taken < 72 ? (76 - taken) / 4 * 3 : 3);
    }
    out += kCrlf;
    return out;
}

std::string fold_base64(std::string_view base64) {
    std::string out;
    append_folded(out, base64);
    return out;
}

std::string date_text(std::time_t when) {
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string make_boundary() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    // Gives up to 19 decimal digits, which %019llu zero-pads. The boundary is therefore 15 '=', 19
    // digits and "==", 36 characters, which fits text[40]. Each call seeds a new generator.
    std::uniform_int_distribution<unsigned long long> digits(0, 9'999'999'999'999'999'999ull);
    char text[40];
    std::snprintf(text, sizeof text, "===============%019llu==", digits(random));
    return text;
}

std::string build_message(const MailMessage& message, const std::string& sender, const std::string& boundary,
                          std::time_t date) {
    std::string to;
    for (const auto& address : message.recipients) {
        if (!to.empty()) to += ", ";
        to += address;
    }
    std::string out;
    // The parts are megabytes at most once encoded: one allocation for the whole text.
    const std::size_t content_room = message.content.size() / 3 * 4 + message.content.size() / 28 + 16;
    const std::size_t attachment_room =
        message.attachment ? message.attachment->content.size() + message.attachment->content.size() / 36 + 512 : 0;
    out.reserve(content_room + attachment_room + 2048 + to.size());
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += header_line("Subject", message.subject);
    out += header_line("From", sender);
    out += header_line("To", to);
    out += header_line("Date", date_text(date));
    out += "\r\n";

    out += "--" + boundary + kCrlf;
    // 7bit sends the HTML as it is, with its line ends made CRLF. Otherwise the part is base64,
    // labelled us-ascii when it is ASCII but has a long line, NUL or lone CR, and utf-8 when it
    // holds a high byte.
    if (fits_7bit(message.content)) {
        out += "Content-Type: text/html; charset=\"us-ascii\"\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Transfer-Encoding: 7bit\r\n\r\n";
        out += with_crlf(message.content);
    } else {
        out += is_ascii(message.content) ? "Content-Type: text/html; charset=\"us-ascii\"\r\n"
                                         : "Content-Type: text/html; charset=\"utf-8\"\r\n";
        out += "MIME-Version: 1.0\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n";
        append_base64_folded(out, message.content);
    }
    out += kCrlf;

    if (message.attachment) {
        const MailAttachment& file = *message.attachment;
        out += "--" + boundary + kCrlf;
        out += "Content-Type: application/octet-stream\r\n"
               "MIME-Version: 1.0\r\n"
               "Content-Transfer-Encoding: base64\r\n";
        // Printable ASCII names go into a quoted string with '"' and '\' escaped, so a"b becomes
        // a\"b.
        if (is_printable_ascii(file.name)) {
            std::string quoted;
            for (char c : file.name) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            out += "Content-Disposition: attachment; filename=\"" + quoted + "\"\r\n";
        } else {
            // RFC 2231: the name's UTF-8 bytes, percent-encoded.
            std::string encoded;
            // Letters, digits, '.', '-' and '_' stay as they are, and every other byte becomes %XX
            // in upper-case hex. A space becomes %20, and a two-byte UTF-8 character becomes two
            // escapes such as %C3%A9.
            for (unsigned char c : utf8::sanitize(file.name)) {
                if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
                    encoded += static_cast<char>(c);
                } else {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%%%02X", c);
                    encoded += hex;
                }
            }
            out += "Content-Disposition: attachment; filename*=utf-8''" + encoded + kCrlf;
        }
        out += kCrlf;
        append_folded(out, file.content);
        out += kCrlf;
    }
    out += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace krl::mime
