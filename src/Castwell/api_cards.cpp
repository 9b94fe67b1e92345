#include "Castwell/api_cards.hpp"

#include <array>
#include <random>

namespace krl {

std::string format_card_code(std::uint32_t code) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), kHex[code & 0x0F]);
        code >>= 4;
    } while (code != 0);
    return out;
}

std::string CardsAPI::generate_card_code() {
    // A fresh engine per call, seeded with 256 bits from the OS, so calls on
    // different threads share no state and codes are not predictable from
    // one another.
    std::random_device device;
    std::array<std::uint32_t, 8> seed_words{};
    for (auto& word : seed_words) word = device();
    std::seed_seq seed(seed_words.begin(), seed_words.end());
    std::mt19937_64 engine(seed);
    std::uniform_int_distribution<std::uint32_t> draw(1, 0xFFFFFFFFu);
    return format_card_code(draw(engine));
}

}  // namespace krl
