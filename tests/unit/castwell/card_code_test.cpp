/*
 * Tests for the card-code helpers. format_card_code must print a number as upper-case hex without
 * leading zeros. CardsAPI::generate_card_code is sampled 2000 times to check each code's form and
 * that the draws spread over 1..FFFFFFFF.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "Castwell/api_cards.hpp"

namespace krl {
namespace {

TEST(CardCode, UpperCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(format_card_code(1), "1");
    EXPECT_EQ(format_card_code(0xABC), "ABC");
    EXPECT_EQ(format_card_code(0x0000F00D), "F00D");
    EXPECT_EQ(format_card_code(0x10000000), "10000000");
    EXPECT_EQ(format_card_code(0xFFFFFFFF), "FFFFFFFF");
}

TEST(CardCode, GeneratedCodesCoverTheWholeRange) {
    constexpr int kDraws = 2000;
    std::set<std::string> codes;
    int eight_digits = 0;
    unsigned long long largest = 0;
    for (int i = 0; i < kDraws; ++i) {
        const auto code = CardsAPI::generate_card_code();
        ASSERT_GE(code.size(), 1u);
        ASSERT_LE(code.size(), 8u);
        ASSERT_NE(code.front(), '0') << code;
        ASSERT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
        const auto value = std::stoull(code, nullptr, 16);
        ASSERT_GE(value, 1u);
        largest = std::max(largest, value);
        eight_digits += code.size() == 8;
        codes.insert(code);
    }
    // Uniform over 1..FFFFFFFF: nearly all codes have 8 digits, the top
    // nibble is reached, and calls do not repeat one another.
    EXPECT_GT(eight_digits, kDraws * 9 / 10);
    EXPECT_GE(largest, 0xF0000000ull);
    EXPECT_GE(codes.size(), static_cast<std::size_t>(kDraws - 5));
}

}  // namespace
}  // namespace krl
