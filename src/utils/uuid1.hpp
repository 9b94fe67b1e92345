#pragma once
// Time-based (version 1) UUIDs as RFC 4122 describes them: a 60-bit count of
// 100-nanosecond intervals since 1582-10-15, a 14-bit clock sequence and a
// 48-bit node. The node is random (with the multicast bit set, as the RFC asks
// of nodes that are no network card's address), so no interface address is
// read or revealed. One generator hands out strictly increasing timestamps, so
// two UUIDs of one generator never share their upper half, even when the
// clock stands still or steps back. Safe for concurrent use.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace krl {

struct Uuid1 {
    std::array<std::uint8_t, 16> bytes{};
    // The most significant 64 bits (time_low, time_mid, version and time_hi),
    // read as an unsigned number.
    std::uint64_t upper64() const;
    // 8-4-4-4-12 lower-case hexadecimal digits.
    std::string text() const;
};

class Uuid1Generator {
public:
    Uuid1Generator();
    Uuid1 next();

private:
    std::mutex mutex_;
    std::uint64_t last_timestamp_ = 0;  // 100-ns intervals since 1582-10-15
    std::uint16_t clock_sequence_;      // 14 bits
    std::uint64_t node_;                // 48 bits
};

}  // namespace krl
