#pragma once
// Keeps the Castwell bearer token inside a session token unreadable to the
// token's holder: AES-256-GCM under a key derived from token_pwd (HKDF-SHA-256,
// so it differs from the signing key), a fresh random 12-byte nonce per
// token, carried as base64url(nonce || ciphertext || tag). Used by AuthToken.
#include <array>
#include <string>
#include <string_view>

namespace krl {

class CwtSeal {
public:
    explicit CwtSeal(std::string_view token_pwd);
    ~CwtSeal();
    CwtSeal(const CwtSeal& other) = default;
    CwtSeal& operator=(const CwtSeal& other) = default;

    std::string seal(std::string_view castwell_token) const;
    // TokenFormatError when the text was not sealed under this key or was changed.
    std::string open(std::string_view sealed) const;

private:
    std::array<unsigned char, 32> key_{};
};

}  // namespace krl
