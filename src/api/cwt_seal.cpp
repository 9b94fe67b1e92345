/*
 * Derives an AES-256-GCM key from token_pwd and uses it to seal and open the Castwell bearer
 * token. The constructor runs the extract step and one expand step of HKDF-SHA-256 through
 * hmac_sha256, keeps the 32-byte key, and wipes it on destruction. seal and open share the layout
 * nonce, ciphertext, tag. open reports every decoding, size or authentication failure as the same
 * TokenFormatError.
 */
#include "api/cwt_seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "errors/errors.hpp"
#include "api/jwt_hs256.hpp"
#include "utils/base64.hpp"

namespace krl {
namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
// Largest Castwell token sealed; real ones are a few hundred bytes.
constexpr std::size_t kMaxPlain = 64 * 1024;

// HKDF-SHA-256 inputs: a fixed salt and label keep this key apart from the
// HMAC key, which is token_pwd itself.
constexpr std::string_view kSalt = "visitor-server session token";
constexpr std::string_view kInfo = "cwt AES-256-GCM key";

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

CipherContext new_context() {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("Cannot create a cipher context");
    return ctx;
}

unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }
const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

CwtSeal::CwtSeal(std::string_view token_pwd) {
    // HKDF extract: the salt is the HMAC key and token_pwd is the data, which gives a 32-byte
    // pseudorandom key.
    const std::string prk = hmac_sha256(kSalt, token_pwd);
    std::string info(kInfo);
    // One expand block, T(1) = HMAC(prk, info || 0x01), is already 32 bytes, the whole AES-256
    // key, so no more blocks are needed.
    info += '\x01';
    std::string okm = hmac_sha256(prk, info);
    std::memcpy(key_.data(), okm.data(), key_.size());
    OPENSSL_cleanse(okm.data(), okm.size());
}

CwtSeal::~CwtSeal() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string CwtSeal::seal(std::string_view castwell_token) const {
    if (castwell_token.size() > kMaxPlain) throw std::length_error("Castwell token too long to seal");
    // A single buffer holds nonce, ciphertext and tag in place. GCM ciphertext is as long as the
    // plaintext, so a 300-byte token gives 12 + 300 + 16 = 328 bytes before encoding.
    std::string out(kNonceSize + castwell_token.size() + kTagSize, '\0');
    if (RAND_bytes(bytes(out), kNonceSize) != 1) throw std::runtime_error("No random bytes for the token nonce");

    auto ctx = new_context();
    int written = 0;
    int final_written = 0;
    unsigned char* cipher = bytes(out) + kNonceSize;
    // The nonce at the start of the buffer serves as the IV, and the tag is written right after
    // the ciphertext.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes(out)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher, &written, bytes(castwell_token), static_cast<int>(castwell_token.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher + castwell_token.size()) != 1)
        throw std::runtime_error("Cannot encrypt the Castwell token");
    return base64url_encode(out);
}

std::string CwtSeal::open(std::string_view sealed) const {
    std::string raw;
    try {
        raw = base64url_decode(sealed);
    } catch (const InvalidInputError&) {
        throw TokenFormatError("The token's Castwell token does not decrypt");
    }
    // Under 28 bytes there is no room for nonce and tag. Over kMaxPlain plus 28 is larger than
    // seal produces. Both are refused before any decryption.
    if (raw.size() < static_cast<std::size_t>(kNonceSize + kTagSize) || raw.size() > kMaxPlain + kNonceSize + kTagSize)
        throw TokenFormatError("The token's Castwell token does not decrypt");

    const std::size_t plain_size = raw.size() - kNonceSize - kTagSize;
    std::string plain(plain_size, '\0');
    auto ctx = new_context();
    int written = 0;
    int final_written = 0;
    unsigned char* nonce = bytes(raw);
    unsigned char* tag = nonce + kNonceSize + plain_size;
    // The expected tag is set before DecryptFinal, which fails when the tag does not match, so a
    // changed or foreign text gives no plaintext.
    const bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, nonce + kNonceSize, static_cast<int>(plain_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &final_written) == 1;
    if (!ok) throw TokenFormatError("The token's Castwell token does not decrypt");
    return plain;
}

}  // namespace krl
