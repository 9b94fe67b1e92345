#pragma once
// HS256 JSON Web Tokens in the JWS compact form (header.payload.signature) on
// OpenSSL's HMAC-SHA-256. Reading accepts the algorithm "HS256" only: a token
// naming "none", HS512 or anything else is refused, whatever its signature.
// Used by the session-token service.
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace krl {

// A session token that cannot be read: malformed, another algorithm, a bad
// signature, a claim of the wrong shape, a Castwell token that does not
// decrypt. Not an error kind of its own: the dispatcher reports it as an
// internal error.
class TokenFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct JwtContent {
    boost::json::object header;
    boost::json::object payload;
};

// HMAC-SHA-256 of `data` under `key` (32 raw bytes).
std::string hmac_sha256(std::string_view key, std::string_view data);

// Signs the header and payload as written (the caller puts "alg" and "typ"
// into the header). Returns the compact form.
std::string jwt_hs256_sign(const boost::json::object& header, const boost::json::object& payload,
                           std::string_view key);

// Checks the form, the algorithm and then the signature (constant-time);
// TokenFormatError on any failure. Returns the decoded header and payload.
JwtContent jwt_hs256_verify(std::string_view token, std::string_view key);

}  // namespace krl
