/*
 * Turns a hexadecimal card code into its decimal digits and encodes those digits as a QR symbol.
 * card_code_digits converts by repeatedly multiplying a base-10^9 number by 16 and adding each hex
 * digit, so codes of any length fit. encode_qr passes the digit string to the QR library in
 * numeric mode and copies the library's module matrix into a plain row-by-row vector.
 */
#include "badge/qr_code.hpp"

#include "badge/badge_error.hpp"
#include "badge/handles.hpp"
#include "errors/errors.hpp"

namespace krl {

std::string card_code_digits(std::string_view code) {
    if (code.empty()) throw InvalidInputError("Card code is empty");
    // Base-10^9 limbs, least significant first.
    std::vector<std::uint32_t> limbs{0};
    for (char c : code) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else throw InvalidInputError("Card code is not hexadecimal: " + std::string(code));
        std::uint64_t carry = digit;
        for (auto& limb : limbs) {
            // Each hex digit multiplies the whole number by 16 and adds the digit: for "ff", the
            // limb is 15 after the first digit and 15*16+15 = 255 after the second.
            const std::uint64_t value = static_cast<std::uint64_t>(limb) * 16 + carry;
            limb = static_cast<std::uint32_t>(value % 1'000'000'000);
            carry = value / 1'000'000'000;
        }
        if (carry) limbs.push_back(static_cast<std::uint32_t>(carry));
    }
    std::string out = std::to_string(limbs.back());
    for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
        const std::string part = std::to_string(*it);
        // Every limb below the top one is padded to nine digits, so limb 42 becomes "000000042".
        out += std::string(9 - part.size(), '0') + part;
    }
    return out;
}

QrSymbol encode_qr(const std::string& digits) {
    badge::QrInput input(QRinput_new2(1, QR_ECLEVEL_L));
    if (!input) throw BadgeError("Cannot start a QR code");
    if (QRinput_append(input.get(), QR_MODE_NUM, static_cast<int>(digits.size()),
                       reinterpret_cast<const unsigned char*>(digits.data())) != 0)
        throw BadgeError("The card code does not fit a QR code");
    badge::QrCode code(QRcode_encodeInput(input.get()));
    if (!code) throw BadgeError("The card code does not fit a QR code");
    QrSymbol symbol;
    symbol.modules = code->width;
    const std::size_t n = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    symbol.dark.resize(n);
    // Only bit 0 of each library byte is kept as the dark flag; the other bits are dropped.
    for (std::size_t i = 0; i < n; ++i) symbol.dark[i] = code->data[i] & 1;
    return symbol;
}

}  // namespace krl
