#pragma once
// The badge's QR code: the card code read as a hexadecimal number, written
// in decimal, encoded in numeric mode from version 1 up at level L.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krl {

// Decimal digits (no leading zeros) of a hexadecimal card code of any length.
// InvalidInputError when the code is empty or holds anything but 0-9, a-f, A-F.
std::string card_code_digits(std::string_view code);

struct QrSymbol {
    int modules = 0;                 // modules per side (21 for version 1)
    std::vector<std::uint8_t> dark;  // modules * modules, row by row; 1 = dark
};

// BadgeError when the encoder cannot hold the content.
QrSymbol encode_qr(const std::string& digits);

}  // namespace krl
