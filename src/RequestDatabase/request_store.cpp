/*
 * Helpers shared by the request stores: uid digit rules, the request timestamp and the check that
 * a JSON value is text. All are free functions with no state.
 */
#include "RequestDatabase/request_store.hpp"

#include <chrono>
#include <stdexcept>

namespace krl {

std::string local_uid_digits(std::uint64_t uuid_upper64) {
    std::string digits = std::to_string(uuid_upper64);
    // A uint64 has up to 20 digits; e.g. 18446744073709551615 becomes 184467440737095516.
    if (digits.size() > 18) digits.resize(18);
    return digits;
}

std::string cloud_uid_digits(std::uint64_t uuid_upper64) {
    std::string digits = std::to_string(uuid_upper64);
    // Never longer than 20, so only padding is needed: 42 becomes eighteen 1s then 42.
    if (digits.size() < 20) digits.insert(0, 20 - digits.size(), '1');
    return digits;
}

std::string_view required_text(const boost::json::value& value, std::string_view what) {
    // The view points into `value`'s string and is valid only while that value lives.
    if (const auto* text = value.if_string()) return std::string_view(text->data(), text->size());
    throw std::runtime_error("Visitor request " + std::string(what) + " must be text");
}

std::int64_t timestamp_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace krl
