#pragma once
// JSON text as the system writes it on the wire, and the JSON reader used for
// request bodies and for answers of outside servers.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace krl {

// Wire form: no line breaks; one space after every "," and ":" separating
// members and elements; members in insertion order; '"' and '\\' escaped,
// \n \r \t \b \f as two-character escapes, every other control character and
// every non-ASCII character as \uXXXX (lower-case hex; surrogate pairs above
// U+FFFF); "/" not escaped; integers in decimal; doubles in the shortest text
// that reads back to the same double (integral doubles keep a ".0"); no
// trailing newline. The result is pure ASCII. Invalid UTF-8 in a string is
// written as U+FFFD.
std::string to_json_text(const boost::json::value& value);

// The length in bytes of to_json_text(value), without building the text.
std::size_t json_text_size(const boost::json::value& value);

// The same text as to_json_text, handed out in pieces of about `chunk_size`
// bytes, so a large value can be written out without a whole copy of its text.
// The value must outlive the walk and stay unchanged.
class JsonTextChunks {
public:
    explicit JsonTextChunks(const boost::json::value& value, std::size_t chunk_size = 64 * 1024);
    // The next piece (at least one byte, a little over `chunk_size` at most
    // by one escape or key); empty once the text is complete. Valid until the
    // next call.
    std::string_view next();
    bool done() const { return done_; }

private:
    struct Frame {
        const boost::json::value* container;  // an array or an object
        std::size_t index;                    // the next element or member
    };
    void step();

    std::vector<Frame> stack_;
    const boost::json::value* start_;  // the value to begin next, if any
    std::string_view string_;          // a string being written in pieces
    std::size_t string_pos_ = 0;
    bool in_string_ = false;
    bool done_ = false;
    std::size_t chunk_size_;
    std::string buffer_;
};

// The wire text for a log line: members named in `masked_keys` (at any depth)
// written as "********", the text cut after `limit` characters with a marker
// "...[cut N bytes]". Reads the value in place (no copy of a large body).
std::string to_json_log_text(const boost::json::value& value, std::size_t limit,
                             std::span<const std::string_view> masked_keys = {});

// Whole numbers beyond 64 bits (the cloud store's 20-digit uids) travel as
// their exact decimal digits. exact_number() wraps such digits in a value that
// to_json_text writes unquoted; parse_json produces one for every integer
// literal that fits neither int64 nor uint64. Throws InvalidInputError when
// `digits` is not a JSON integer literal.
boost::json::value exact_number(std::string_view digits);
// The digits of a value made by exact_number(), else nothing.
std::optional<std::string_view> exact_number_digits(const boost::json::value& value);
// Type checks that see exact numbers as numbers: use these instead of
// is_number()/is_object() wherever a caller's value is checked.
bool is_json_number(const boost::json::value& value);
bool is_json_object(const boost::json::value& value);

// Parses JSON text (RFC 8259, UTF-8). Throws InvalidInputError with the
// reader's description when the text is not valid JSON.
// A number beyond the range of a double is refused the same way. The values
// live in `storage` (default: the heap); a failure to allocate there (such
// as a memory cap) leaves as the storage's own exception.
boost::json::value parse_json(std::string_view text, boost::json::storage_ptr storage = {});

}  // namespace krl
