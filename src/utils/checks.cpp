#include "utils/checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/url/parse.hpp>

#include "errors/errors.hpp"
#include "utils/json_text.hpp"
#include "utils/utf8.hpp"

namespace krl {

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// White space as a number reader counts it: ASCII space and controls 0x09-0x0D,
// 0x1C-0x1F, and the Unicode space separators.
bool is_space(char32_t c) {
    switch (c) {
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || (c >= 0x2000 && c <= 0x200A);
    }
}

std::string_view strip_spaces(std::string_view text) {
    // Leading: decode forwards.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_space(utf8::next(text, next))) break;
        begin = next;
    }
    text.remove_prefix(begin);
    // Trailing: find the start of the last code point by skipping continuation bytes.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        const char32_t c = utf8::next(text, pos);
        if (pos != text.size() || !is_space(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Host name of dot-separated labels: letters, digits and inner hyphens, at
// most 63 characters each; the last label is not all digits (that would be a
// malformed IPv4 address).
bool is_host_name(std::string_view host, bool need_dot) {
    if (host.empty() || host.size() > 253) return false;
    bool dot_seen = false;
    std::string_view last;
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; }))
            return false;
        last = label;
        if (dot == std::string_view::npos) break;
        dot_seen = true;
        host.remove_prefix(dot + 1);
    }
    if (need_dot && !dot_seen) return false;
    return !std::all_of(last.begin(), last.end(), is_digit);
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

}  // namespace

bool is_base64(std::string_view text) {
    // "$" also matches before one final line feed.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    // No early exit and no branch: photos are a megabyte, and this loop is
    // vectorised where a per-character test that stops at the first fault is not.
    unsigned char bad = 0;
    const std::size_t end = text.size() - padding;
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26;
        const bool digit = static_cast<unsigned char>(c - '0') < 10;
        bad |= static_cast<unsigned char>(!(letter | digit | (c == '+') | (c == '/')));
    }
    return bad == 0;
}

bool is_base64(const boost::json::value& value) {
    if (const auto* s = value.if_string()) return is_base64(std::string_view(*s));
    throw WrongTypeError(std::string("expected text for a base64 check, got ") +
                         (exact_number_digits(value) ? "number" : boost::json::to_string(value.kind()).data()));
}

bool is_hex(std::string_view text) {
    text = strip_spaces(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    bool underscore_ok = false;  // an underscore may follow a digit or the prefix
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        underscore_ok = true;
    }
    bool digits = false;
    for (const char c : text) {
        if (c == '_') {
            if (!underscore_ok) return false;
            underscore_ok = false;
        } else if (is_hex_digit(c)) {
            digits = true;
            underscore_ok = true;
        } else {
            return false;
        }
    }
    // Must end in a digit: no trailing underscore, no bare prefix.
    return digits && is_hex_digit(text.back());
}

bool is_hex(const boost::json::value& value) {
    const auto* s = value.if_string();
    return s != nullptr && is_hex(std::string_view(*s));
}

bool is_email(std::string_view text) {
    if (text.size() > 254) return false;
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.' ||
        local.find("..") != std::string_view::npos)
        return false;
    constexpr std::string_view kLocalSpecials = "!#$%&'*+/=?^_`{|}~-.";
    const bool local_ok = std::all_of(local.begin(), local.end(), [&](char c) {
        return is_alnum(c) || kLocalSpecials.find(c) != std::string_view::npos;
    });
    return local_ok && is_host_name(domain, true);
}

bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_slot ? text[i] != '-' : !is_hex_digit(text[i])) return false;
    }
    return true;
}

namespace {

bool check_url(std::string_view text) {
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
        // parse_absolute_uri refuses fragments; a fragment is harmless here.
        const auto with_fragment = boost::urls::parse_uri(text);
        if (!with_fragment) return false;
        return check_url(text.substr(0, text.find('#')));
    }
    const boost::urls::url_view& url = *parsed;
    if (!equals_ignore_case(url.scheme(), "http") && !equals_ignore_case(url.scheme(), "https")) return false;
    if (!url.has_authority() || url.has_userinfo()) return false;
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6:
            break;
        case boost::urls::host_type::name:
            if (!is_host_name(url.encoded_host(), false)) return false;
            break;
        default:
            return false;
    }
    if (url.has_port()) {
        const std::string_view port = url.port();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
            return false;
    }
    return true;
}

}  // namespace

bool is_url(std::string_view text) {
    // The configured URLs are checked again on every request: the last two
    // this thread found good are remembered.
    thread_local std::array<std::string, 2> good;
    thread_local std::size_t next = 0;
    for (const auto& known : good)
        if (!known.empty() && known == text) return true;
    if (!check_url(text)) return false;
    good[next].assign(text);
    next = (next + 1) % good.size();
    return true;
}

}  // namespace krl
