/*
 * Tests the standard and URL-safe base64 codecs with round trips, known vectors and malformed text
 * that must throw InvalidInputError.
 */
#include "utils/base64.hpp"

#include <gtest/gtest.h>

#include "errors/errors.hpp"

namespace krl {
namespace {

TEST(Base64, RoundTripsAllByteValuesAndLengths) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    // Lengths 0 to 6 cover every remainder mod 3, so every padding case is tried with high byte
    // values.
    for (std::size_t n = 0; n <= 6; ++n) {
        const std::string part = bytes.substr(250 - n, n);
        EXPECT_EQ(base64_decode(base64_encode(part)), part) << n;
        EXPECT_EQ(base64url_decode(base64url_encode(part)), part) << n;
    }
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

TEST(Base64, KnownVectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
    }
    // The URL-safe form uses - and _ and drops padding, so "fo" becomes Zm8.
    EXPECT_EQ(base64url_encode("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(base64url_encode("fo"), "Zm8");
}

TEST(Base64, RejectsMalformedText) {
    for (const char* text : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "-_-_", "Zm 9v"})
        EXPECT_THROW(base64_decode(text), InvalidInputError) << text;
    // The URL-safe decoder refuses padding and + or /. It also refuses lengths of 1 mod 4, such as
    // "Z" and "Zm9vY".
    for (const char* text : {"Zg==", "+/+/", "Z", "Zm9vY"})
        EXPECT_THROW(base64url_decode(text), InvalidInputError) << text;
}

}  // namespace
}  // namespace krl
