// The HMAC-SHA-256 under every session token: published vectors (RFC 4231)
// and keys around the 64-byte block size, checked against OpenSSL's HMAC().
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "api/jwt_hs256.hpp"

namespace krl {
namespace {

// Lowercase hex, two digits per byte with the high nibble first, so the byte 0x0b becomes "0b".
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

TEST(HmacSha256, PublishedVectors) {
    struct Case {
        std::string key;
        std::string data;
        std::string mac;
    };
    // Keys of 20 bytes, of 4 bytes, and of 131 bytes; the last is longer than the 64-byte SHA-256
    // block, so HMAC hashes it first.
    const std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
    }
}

TEST(HmacSha256, KeysAroundTheBlockSizeMatchOpenSsl) {
    const std::string data = "eyJhbGciOiJIUzI1NiJ9.eyJ0cyI6IDF9";
    // 63, 64 and 65 sit around the block size; 0 is the empty key, and 200 forces the key to be
    // hashed.
    for (const std::size_t size : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
        SCOPED_TRACE(size);
        std::string key(size, '\0');
        // Fills the key with the byte pattern 1, 8, 15, ... so that keys of different sizes
        // differ.
        for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<char>(i * 7 + 1);
        unsigned char expected[EVP_MAX_MD_SIZE];
        unsigned int expected_size = 0;
        static const unsigned char kNoKey = 0;
        // For the empty key, OpenSSL receives the address of kNoKey with length 0 instead of the
        // string's data.
        ASSERT_NE(HMAC(EVP_sha256(), size ? static_cast<const void*>(key.data()) : &kNoKey, static_cast<int>(size),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), expected, &expected_size),
                  nullptr);
        // The comparison covers both the length, 32 bytes, and every byte.
        EXPECT_EQ(hmac_sha256(key, data), std::string(reinterpret_cast<const char*>(expected), expected_size));
    }
}

}  // namespace
}  // namespace krl
