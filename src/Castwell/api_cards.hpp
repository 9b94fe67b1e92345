#pragma once
// Card codes for new visitor cards. Whether a code is already in use is left
// to the Castwell server.
#include <cstdint>
#include <string>

namespace krl {

class CardsAPI {
public:
    // A whole number drawn uniformly from 1 to 0xFFFFFFFF, in upper-case
    // hexadecimal without leading zeros (1 to 8 digits).
    static std::string generate_card_code();
};

// Upper-case hexadecimal without leading zeros.
std::string format_card_code(std::uint32_t code);

}  // namespace krl
