/*
 * Builds version 1 UUIDs from the system clock, a clock sequence and a node. The clock sequence
 * and node are drawn at random once, in the constructor. next() takes a timestamp under the mutex
 * and, when the clock has not moved forward, bumps it one interval past the last one. It then
 * packs the fields big-endian into bytes, which upper64 and text read back.
 */
#include "utils/uuid1.hpp"

#include <chrono>
#include <random>

namespace krl {

namespace {

// 100-ns intervals between 1582-10-15 00:00 (the Gregorian reform) and 1970-01-01.
constexpr std::uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;

std::uint64_t now_100ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // Whole nanoseconds are truncated to 100-ns units before the Gregorian offset is added.
    return static_cast<std::uint64_t>(ns / 100) + kGregorianToUnix;
}

std::uint64_t random_bits() {
    std::random_device device;
    // Two draws are combined so the result covers the 48 bits the node needs.
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Uuid1Generator::Uuid1Generator()
    : clock_sequence_(static_cast<std::uint16_t>(random_bits() & 0x3FFF)),
      node_((random_bits() & 0xFFFFFFFFFFFFULL) | 0x010000000000ULL) {}

Uuid1 Uuid1Generator::next() {
    std::uint64_t timestamp = now_100ns();
    std::uint16_t clock_sequence = 0;
    {
        std::lock_guard lock(mutex_);
        // An equal or earlier reading becomes last + 1, so the timestamps from one generator
        // strictly increase.
        if (timestamp <= last_timestamp_) timestamp = last_timestamp_ + 1;
        last_timestamp_ = timestamp;
        clock_sequence = clock_sequence_;
    }
    const auto time_low = static_cast<std::uint32_t>(timestamp & 0xFFFFFFFFULL);
    const auto time_mid = static_cast<std::uint16_t>((timestamp >> 32) & 0xFFFF);
    // The top 4 of the 60 timestamp bits are dropped here, and the version number 1 fills that
    // nibble.
    const auto time_hi_version = static_cast<std::uint16_t>(((timestamp >> 48) & 0x0FFF) | 0x1000);
    // Top bits 10 mark the RFC 4122 variant.
    const auto clock_seq_variant = static_cast<std::uint16_t>((clock_sequence & 0x3FFF) | 0x8000);

    Uuid1 uuid;
    // Writes `length` bytes of value most significant first, starting at `at`.
    auto put = [&uuid](std::size_t at, std::uint64_t value, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i)
            uuid.bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
    };
    put(0, time_low, 4);
    put(4, time_mid, 2);
    put(6, time_hi_version, 2);
    put(8, clock_seq_variant, 2);
    put(10, node_, 6);
    return uuid;
}

std::uint64_t Uuid1::upper64() const {
    std::uint64_t value = 0;
    // Reads bytes 0..7 big-endian, the reverse of put.
    for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
    return value;
}

std::string Uuid1::text() const {
    constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace krl
