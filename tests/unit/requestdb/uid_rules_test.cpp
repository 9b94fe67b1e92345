// uids: version-1 UUIDs, and the local and cloud digit rules applied to them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

#include "RequestDatabase/request_store.hpp"
#include "utils/checks.hpp"
#include "utils/uuid1.hpp"

namespace krl {
namespace {

TEST(UidRules, LocalCutsToEighteenLeadingDigitsCloudPadsWithOnesToTwenty) {
    struct Case {
        std::uint64_t upper;
        const char* local;
        const char* cloud;
    };
    const Case cases[] = {
        {0, "0", "11111111111111111110"},
        {123, "123", "11111111111111111123"},
        {999999999999999999ULL, "999999999999999999", "11999999999999999999"},
        // 19 digits: the cloud uid exceeds the largest 64-bit value.
        {9999999999999999999ULL, "999999999999999999", "19999999999999999999"},
        {UINT64_MAX, "184467440737095516", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_uid_digits(c.upper), c.local) << c.upper;
        EXPECT_EQ(cloud_uid_digits(c.upper), c.cloud) << c.upper;
    }
}

TEST(Uuid1, IsAVersionOneRfc4122UuidOfTheCurrentTime) {
    Uuid1Generator generator;
    const Uuid1 uuid = generator.next();
    EXPECT_TRUE(is_uuid(uuid.text())) << uuid.text();
    EXPECT_EQ(uuid.bytes[6] >> 4, 1);        // version 1
    EXPECT_EQ(uuid.bytes[8] & 0xC0, 0x80);   // RFC 4122 variant
    EXPECT_EQ(uuid.bytes[10] & 0x01, 0x01);  // random node: multicast bit set

    // time_low, time_mid and time_hi give 100-ns intervals since 1582-10-15.
    const std::uint64_t upper = uuid.upper64();
    const std::uint64_t ticks = ((upper & 0x0FFF) << 48) | (((upper >> 16) & 0xFFFF) << 32) | (upper >> 32);
    const auto unix_seconds = static_cast<std::int64_t>((ticks - 0x01B21DD213814000ULL) / 10'000'000);
    EXPECT_NEAR(static_cast<double>(unix_seconds), static_cast<double>(timestamp_now()), 2.0);
}

TEST(Uuid1, OneGeneratorNeverRepeatsTheUpperHalfAcrossThreads) {
    Uuid1Generator generator;
    std::vector<std::vector<std::uint64_t>> seen(4);
    std::vector<std::thread> threads;
    for (auto& list : seen)
        threads.emplace_back([&generator, &list] {
            for (int i = 0; i < 5000; ++i) list.push_back(generator.next().upper64());
        });
    for (auto& thread : threads) thread.join();
    std::set<std::uint64_t> distinct;
    for (const auto& list : seen) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), 20000u);
    // ... and so the local uids, cut to 18 digits, stay distinct as well.
    std::set<std::string> local;
    for (const auto upper : distinct) local.insert(local_uid_digits(upper));
    EXPECT_EQ(local.size(), distinct.size());
}

}  // namespace
}  // namespace krl
