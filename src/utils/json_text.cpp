/*
 * Writes boost::json values as JSON text and parses JSON text into values, keeping integer
 * literals too large for 64 bits as exact digits. Such an integer is held as a one-member object
 * whose key is kExactKey and whose value is the digit string. The parse handler ExactValueBuilder
 * and exact_number create these wrappers, and every writing path checks exact_number_digits so
 * they come out as bare digits. The recursive write_value is templated over its sink: a
 * std::string for full text, CountingText for the size alone, and BoundedText for cut log text
 * with masked members. JsonTextChunks walks the same value with an explicit stack instead of
 * recursion and hands out pieces of about chunk_size bytes, splitting long strings between pieces.
 */
#include "utils/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

#include "errors/errors.hpp"
#include "utils/utf8.hpp"

namespace krl {

namespace json = boost::json;

namespace {

// The member name marking an exact number. It begins with a NUL so that it is
// unlikely in real data; even when a client sends it, only a valid integer
// literal is ever written unquoted.
constexpr std::string_view kExactKey{"\0krl-exact-number", 17};

// Accepts an optional minus sign, then digits with no leading zero. For example, "0", "-0" and
// "-12" pass, while "007", "-", "1.0" and "1e3" fail.
bool is_integer_literal(std::string_view s) {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty() || (s.front() == '0' && s.size() > 1)) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The start of a text cut after `limit` characters; counts what it drops.
class BoundedText {
public:
    explicit BoundedText(std::size_t limit) : limit_(limit) {}
    // total_ counts every byte offered, but only the first limit_ bytes are kept; with a limit of
    // 5, appending "abc" and then "defg" keeps "abcde" with a total of 7.
    void append(const char* data, std::size_t n) {
        total_ += n;
        if (text_.size() < limit_) text_.append(data, std::min(n, limit_ - text_.size()));
    }
    void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
    void append(std::size_t count, char c) {
        for (std::size_t i = 0; i < count; ++i) append(&c, 1);
    }
    BoundedText& operator+=(std::string_view s) {
        append(s.data(), s.size());
        return *this;
    }
    BoundedText& operator+=(const char* s) { return *this += std::string_view(s); }
    BoundedText& operator+=(char c) {
        append(&c, 1);
        return *this;
    }
    std::string take() {
        // Continuing that example, the result is "abcde...[cut 2 bytes]"; text_ is moved out, so
        // take is meant to be called once.
        if (total_ > text_.size()) text_ += "...[cut " + std::to_string(total_ - text_.size()) + " bytes]";
        return std::move(text_);
    }

private:
    std::size_t limit_;
    std::size_t total_ = 0;
    std::string text_;
};

template <class Out>
void write_hex4(Out& out, unsigned unit) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Writes the escaped form of text[pos...] without the quotation marks,
// stopping at the first character boundary once at least `max_output` bytes
// were written (or at the end); returns where it stopped.
template <class Out>
std::size_t write_string_part(Out& out, std::string_view text, std::size_t pos, std::size_t max_output) {
    // written counts output bytes so that a caller can bound a chunk. Room is checked only before
    // each character, so one escape can carry the output past max_output by up to 12 bytes.
    std::size_t written = 0;
    while (pos < text.size() && written < max_output) {
        // Copy a run of printable ASCII in one piece (photos are long runs).
        const std::size_t room = max_output - written;
        // stop keeps a plain run from going past the remaining room.
        const std::size_t stop = room >= text.size() - pos ? text.size() : pos + room;
        std::size_t run = pos;
        while (run < stop) {
            const auto b = static_cast<unsigned char>(text[run]);
            if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
            ++run;
        }
        out.append(text.data() + pos, run - pos);
        written += run - pos;
        pos = run;
        // When the run reached stop, the loop condition decides whether to go on; otherwise pos
        // sits at a byte that needs escaping.
        if (pos >= stop) continue;
        const char32_t c = utf8::next(text, pos);
        written += 2;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            written -= 1;
        } else if (c < 0x10000) {
            write_hex4(out, c);
            written += 4;
        } else {
            const char32_t v = c - 0x10000;
            write_hex4(out, 0xD800 + (v >> 10));
            write_hex4(out, 0xDC00 + (v & 0x3FF));
            written += 10;
        }
    }
    return pos;
}

template <class Out>
void write_string(Out& out, std::string_view text) {
    out += '"';
    // With an unlimited bound, the whole string is written in one call.
    write_string_part(out, text, 0, std::numeric_limits<std::size_t>::max());
    out += '"';
}

// Shortest round-trip digits, laid out like the usual "repr" of a double:
// fixed notation for exponents -4..15 (integral values keep ".0"),
// otherwise d.ddde+XX with at least two exponent digits.
template <class Out>
void write_double(Out& out, double d) {
    // NaN and the infinities are written as the bare words NaN, Infinity and -Infinity.
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
        return;
    }
    char buf[64];
    // Scientific to_chars with no precision gives the shortest round-trip form, such as
    // "1.2345e+02". The mantissa digits are collected without the point, and the '+' is skipped
    // because from_chars does not accept it.
    const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    const std::string_view exp_text = sci.substr(e + 1);
    std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                    exponent);

    // Examples: 123.45 has digits "12345" and exponent 2, so int_len is 3 and the output is
    // "123.45". 100.0 has digits "1", giving "100.0". 0.00012 has exponent -4, giving "0."
    // followed by "000" and "12".
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
        return;
    }
    // Outside that range: 1.5e-7 becomes "1.5e-07", and 1e16 becomes "1e+16".
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

template <class Out, class Int>
void write_integer(Out& out, Int n) {
    // 24 bytes hold the longest 64-bit integer, which is 20 digits plus a sign.
    char buf[24];
    const auto result = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, result.ptr);
}

// Members named in `masked` (at any depth) are written as "********".
template <class Out>
void write_value(Out& out, const json::value& value, std::span<const std::string_view> masked = {}) {
    switch (value.kind()) {
        case json::kind::null: out += "null"; return;
        case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
        case json::kind::int64: write_integer(out, value.get_int64()); return;
        case json::kind::uint64: write_integer(out, value.get_uint64()); return;
        case json::kind::double_: write_double(out, value.get_double()); return;
        case json::kind::string: write_string(out, value.get_string()); return;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ", ";
                first = false;
                write_value(out, element, masked);
            }
            out += ']';
            return;
        }
        case json::kind::object: {
            // Exact numbers are objects and must be caught before the object branch, so that they
            // appear as bare digits.
            if (const auto digits = exact_number_digits(value)) {
                out += *digits;
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& member : value.get_object()) {
                if (!first) out += ", ";
                first = false;
                write_string(out, member.key());
                out += ": ";
                // Key names are matched exactly, and the whole value is hidden whatever its type.
                // masked is passed down so that nested objects are masked too.
                if (std::find(masked.begin(), masked.end(), std::string_view(member.key())) != masked.end())
                    out += "\"********\"";
                else
                    write_value(out, member.value(), masked);
            }
            out += '}';
            return;
        }
    }
}

// Counts the bytes a writer would produce, keeping none of them.
class CountingText {
public:
    // These members mirror those the writers call on a string, so the same templates count bytes
    // without storing them.
    void append(const char*, std::size_t n) { size_ += n; }
    void append(const char* first, const char* last) { size_ += static_cast<std::size_t>(last - first); }
    void append(std::size_t count, char) { size_ += count; }
    CountingText& operator+=(std::string_view s) {
        size_ += s.size();
        return *this;
    }
    CountingText& operator+=(const char* s) { return *this += std::string_view(s); }
    CountingText& operator+=(char) {
        ++size_;
        return *this;
    }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};

// Builds a value like boost::json::parser does, except that integer literals
// beyond 64 bits keep their exact digits instead of becoming doubles.
class ExactValueBuilder {
public:
    // basic_parser reads these limits from its handler; the largest size_t leaves sizes unbounded
    // by the handler.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // storage_ is kept so that each new document resets the stack onto the same storage.
    explicit ExactValueBuilder(json::storage_ptr storage) : stack_(storage), storage_(std::move(storage)) {}

    json::value release() { return stack_.release(); }

    bool on_document_begin(json::error_code&) {
        stack_.reset(storage_);
        return true;
    }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        stack_.push_array(n);
        return true;
    }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        stack_.push_object(n);
        return true;
    }
    // Parts of a string or key collect on the stack until on_string or on_key adds the final
    // piece.
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack_.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack_.push_string(s);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        stack_.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        stack_.push_key(s);
        return true;
    }
    // number_ gathers a literal that the parser delivers in parts, so on_double sees the whole
    // text.
    bool on_number_part(json::string_view s, json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        number_.clear();
        stack_.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        number_.clear();
        stack_.push_uint64(u);
        return true;
    }
    // Integer literals that fit in 64 bits arrive through on_int64 or on_uint64, so an integer
    // literal seen here is out of that range. For example, 18446744073709551616 becomes an
    // exact-number object holding those digits, while 1.5 or 1e3 stays a double.
    bool on_double(double d, json::string_view s, json::error_code& ec) {
        // A number beyond the double range would come back out as "Infinity",
        // which no JSON reader accepts: refuse it here instead.
        if (std::isinf(d)) {
            // Returning false with ec set stops the parser, and parse_json reports the error.
            ec = json::error::exponent_overflow;
            return false;
        }
        number_.append(s.data(), s.size());
        if (is_integer_literal(number_)) {
            stack_.push_key(kExactKey);
            stack_.push_string(number_);
            stack_.push_object(1);
        } else {
            stack_.push_double(d);
        }
        number_.clear();
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack_.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack_.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    json::value_stack stack_;
    json::storage_ptr storage_;
    std::string number_;
};

std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
           std::to_string(offset) + ")";
}

}  // namespace

std::string to_json_text(const json::value& value) {
    std::string out;
    write_value(out, value);
    return out;
}

// This uses the same writer as to_json_text, so the result equals that text's length without the
// text being built.
std::size_t json_text_size(const json::value& value) {
    CountingText out;
    write_value(out, value);
    return out.size();
}

// Only pointers into value are kept, so value must outlive this object. A chunk_size of 0 becomes
// 1, so every call makes progress.
JsonTextChunks::JsonTextChunks(const json::value& value, std::size_t chunk_size)
    : start_(&value), chunk_size_(std::max<std::size_t>(chunk_size, 1)) {}

std::string_view JsonTextChunks::next() {
    // The returned view points into buffer_ and lasts only until the next call. A non-empty view
    // is returned until the walk ends, then an empty one. The extra 64 bytes of reserve leave room
    // for a step that overshoots.
    buffer_.clear();
    if (buffer_.capacity() < chunk_size_) buffer_.reserve(chunk_size_ + 64);
    while (buffer_.size() < chunk_size_ && !done_) step();
    return buffer_;
}

// One step of the walk: a piece of a long string, one scalar, the opening of
// a container, or the separator and key before a container's next element.
void JsonTextChunks::step() {
    if (in_string_) {
        // The loop in next ensures buffer_ is shorter than chunk_size_, so the room passed here is
        // at least 1.
        string_pos_ = write_string_part(buffer_, string_, string_pos_, chunk_size_ - buffer_.size());
        if (string_pos_ >= string_.size()) {
            buffer_ += '"';
            in_string_ = false;
        }
        return;
    }
    // start_ is the next value to open; the constructor sets it to the root and container steps
    // set it to each element.
    if (start_) {
        const json::value& value = *start_;
        start_ = nullptr;
        if (value.is_string()) {
            buffer_ += '"';
            string_ = value.get_string();
            string_pos_ = 0;
            in_string_ = true;
        } else if (value.is_array()) {
            buffer_ += '[';
            stack_.push_back({&value, 0});
        } else if (value.is_object() && !exact_number_digits(value)) {
            buffer_ += '{';
            stack_.push_back({&value, 0});
        } else {
            write_value(buffer_, value);  // a scalar or an exact number
        }
        return;
    }
    if (stack_.empty()) {
        done_ = true;
        return;
    }
    // frame.index is the position of the next element, and for objects it selects the member by
    // its order.
    Frame& frame = stack_.back();
    if (const auto* array = frame.container->if_array()) {
        if (frame.index == array->size()) {
            buffer_ += ']';
            stack_.pop_back();
            return;
        }
        if (frame.index != 0) buffer_ += ", ";
        start_ = &(*array)[frame.index++];
        return;
    }
    const json::object& object = frame.container->get_object();
    if (frame.index == object.size()) {
        buffer_ += '}';
        stack_.pop_back();
        return;
    }
    if (frame.index != 0) buffer_ += ", ";
    // The separator and key are written now, and the member's value is opened by the next step
    // through start_.
    const json::key_value_pair& member = *(object.begin() + frame.index++);
    write_string(buffer_, member.key());
    buffer_ += ": ";
    start_ = &member.value();
}

std::string to_json_log_text(const json::value& value, std::size_t limit,
                             std::span<const std::string_view> masked_keys) {
    BoundedText out(limit);
    write_value(out, value, masked_keys);
    return out.take();
}

bool is_json_number(const json::value& value) {
    return value.is_number() || exact_number_digits(value).has_value();
}

bool is_json_object(const json::value& value) {
    return value.is_object() && !exact_number_digits(value).has_value();
}

// Only integer literals are accepted, so writing the digits unquoted always yields valid JSON.
json::value exact_number(std::string_view digits) {
    if (!is_integer_literal(digits))
        throw InvalidInputError("Not a whole number: '" + std::string(digits) + "'");
    json::object wrapper;
    wrapper.emplace(kExactKey, json::string(digits));
    return wrapper;
}

// Only the exact shape matches: one member, the marker key, and a string that is a valid integer
// literal. An object with the marker key and "1.5" stays an ordinary object.
std::optional<std::string_view> exact_number_digits(const json::value& value) {
    const auto* object = value.if_object();
    if (object == nullptr || object->size() != 1) return std::nullopt;
    const auto& member = *object->begin();
    if (member.key() != kExactKey) return std::nullopt;
    const auto* digits = member.value().if_string();
    if (digits == nullptr || !is_integer_literal(*digits)) return std::nullopt;
    return std::string_view(*digits);
}

json::value parse_json(std::string_view text, json::storage_ptr storage) {
    // UTF-8 is checked first so that the error can name a position.
    if (const std::size_t bad = utf8::first_invalid(text); bad != std::string_view::npos)
        throw InvalidInputError("Invalid JSON: not valid UTF-8 at " + position_text(text, bad));
    json::parse_options options;
    options.max_depth = 256;
    json::basic_parser<ExactValueBuilder> parser(options, std::move(storage));
    json::error_code ec;
    // Passing more=false treats the text as a complete document, and used is the number of bytes
    // consumed.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        // An empty or whitespace-only text gets the clearer "expecting a value" message.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            throw InvalidInputError("Invalid JSON: expecting a value at " + position_text(text, used));
        throw InvalidInputError("Invalid JSON: " + ec.message() + " at " + position_text(text, used));
    }
    // Anything after the first value is refused, for example "1 2" or "{} x".
    if (used != text.size())
        throw InvalidInputError("Invalid JSON: extra data at " + position_text(text, used));
    return parser.handler().release();
}

}  // namespace krl
