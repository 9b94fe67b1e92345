#pragma once
// Puts a Castwell bearer token on an outgoing request: the header
// "authorization: Bearer <token>", replacing any earlier value.
#include <string>
#include <utility>

namespace krl {

class BearerAuth {
public:
    explicit BearerAuth(std::string token) : token_(std::move(token)) {}
    // The header line as the HTTP client sends it.
    std::string header_line() const { return "authorization: Bearer " + token_; }
    const std::string& token() const { return token_; }

private:
    std::string token_;
};

}  // namespace krl
