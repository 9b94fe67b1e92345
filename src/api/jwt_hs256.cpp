/*
 * Signs and verifies compact HS256 tokens and supplies the HMAC-SHA-256 that both use. Signing
 * serializes header and payload, base64url-encodes each, and appends the MAC of the dotted text.
 * Verifying splits the text at its two dots, reads the header to require HS256, checks the MAC
 * over the bytes as received, and only then parses the payload. Every decoding or parsing problem
 * surfaces as TokenFormatError.
 */
#include "api/jwt_hs256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "errors/errors.hpp"
#include "utils/base64.hpp"

namespace krl {
namespace {

// The length of an HMAC-SHA-256 output; a decoded signature of any other size fails before the
// comparison.
constexpr std::size_t kSignatureSize = 32;

std::string decode_part(std::string_view part, const char* what) {
    try {
        return base64url_decode(part);
    } catch (const InvalidInputError&) {
        // The shared decoder reports bad input; inside a session token that is
        // a malformed token, not a bad field of the request.
        throw TokenFormatError(std::string("Malformed token: the ") + what + " is not base64url");
    }
}

boost::json::object parse_object(const std::string& text, const char* what) {
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(text, error);
    // A parse error and valid JSON that is not an object, such as [1], are refused alike.
    if (error || !value.is_object())
        throw TokenFormatError(std::string("Malformed token: the ") + what + " is not a JSON object");
    return std::move(value.get_object());
}

}  // namespace

// HMAC (RFC 2104) on plain SHA-256 digests. OpenSSL's one-shot HMAC() looks
// up the MAC and digest implementations on every call, which cost about twice
// the whole computation for the short texts of a session token; three of them
// run for every API request.
std::string hmac_sha256(std::string_view key, std::string_view data) {
    constexpr std::size_t kBlock = 64;
    constexpr std::size_t kDigest = 32;
    std::array<unsigned char, kBlock> pad{};
    // A key longer than one SHA-256 block is replaced by its digest. A shorter key is zero-padded,
    // so a 10-byte key fills pad[0..9] and leaves 54 zero bytes.
    if (key.size() > kBlock) {
        unsigned int size = 0;
        if (EVP_Digest(key.data(), key.size(), pad.data(), &size, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("HMAC-SHA-256 failed");
    } else {
        std::copy(key.begin(), key.end(), pad.begin());
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, kDigest> inner{};
    std::array<unsigned char, kDigest> mac{};
    // One HMAC pass: the hash of the key block XORed with mask, followed by text. The context is
    // reinitialised on each pass, so one context serves both passes.
    auto hash = [&ctx](unsigned char mask, const std::array<unsigned char, kBlock>& key_block, const void* text,
                       std::size_t size, unsigned char* out) {
        std::array<unsigned char, kBlock> masked{};
        for (std::size_t i = 0; i < kBlock; ++i) masked[i] = key_block[i] ^ mask;
        unsigned int written = 0;
        const bool ok = EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                        EVP_DigestUpdate(ctx.get(), masked.data(), kBlock) == 1 &&
                        EVP_DigestUpdate(ctx.get(), text, size) == 1 &&
                        EVP_DigestFinal_ex(ctx.get(), out, &written) == 1 && written == kDigest;
        OPENSSL_cleanse(masked.data(), masked.size());
        return ok;
    };
    // Inner pass with 0x36 over data, then outer pass with 0x5c over the 32-byte inner digest. A
    // null context or any OpenSSL failure skips straight to the throw.
    const bool ok = ctx && hash(0x36, pad, data.data(), data.size(), inner.data()) &&
                    hash(0x5c, pad, inner.data(), inner.size(), mac.data());
    // Key-derived buffers are wiped before the throw, so they are wiped on both paths.
    OPENSSL_cleanse(pad.data(), pad.size());
    OPENSSL_cleanse(inner.data(), inner.size());
    if (!ok) throw std::runtime_error("HMAC-SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::string jwt_hs256_sign(const boost::json::object& header, const boost::json::object& payload,
                           std::string_view key) {
    // Header and payload are serialized as given, in the member order the caller built.
    // Verification hashes the received text and never serializes again.
    std::string signing_input =
        base64url_encode(boost::json::serialize(header)) + "." + base64url_encode(boost::json::serialize(payload));
    const std::string signature = hmac_sha256(key, signing_input);
    return signing_input + "." + base64url_encode(signature);
}

JwtContent jwt_hs256_verify(std::string_view token, std::string_view key) {
    const auto first_dot = token.find('.');
    // With no first dot, second_dot stays npos. Together with the third-dot check, exactly two
    // dots are accepted: "a.b.c" passes, while "a.b" and "a.b.c.d" fail.
    const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos)
        throw TokenFormatError("Malformed token: not three dot-separated parts");

    const std::string_view header_part = token.substr(0, first_dot);
    const std::string_view payload_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
    const std::string_view signature_part = token.substr(second_dot + 1);

    JwtContent content;
    content.header = parse_object(decode_part(header_part, "header"), "header");
    // The algorithm is checked before any MAC work.
    const auto* alg = content.header.if_contains("alg");
    if (!alg || !alg->is_string() || alg->get_string() != "HS256")
        throw TokenFormatError("The token's algorithm is not HS256");

    const std::string signature = decode_part(signature_part, "signature");
    // The MAC covers the text up to the second dot, exactly as received.
    const std::string expected = hmac_sha256(key, token.substr(0, second_dot));
    // CRYPTO_memcmp takes the same time whichever bytes differ.
    if (signature.size() != kSignatureSize || CRYPTO_memcmp(signature.data(), expected.data(), kSignatureSize) != 0)
        throw TokenFormatError("Signature verification failed");

    // The payload is parsed only after the signature has been checked.
    content.payload = parse_object(decode_part(payload_part, "payload"), "payload");
    return content;
}

}  // namespace krl
