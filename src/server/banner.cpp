/*
 * Builds the start-up banner and the terminal title escape. Each lettering row joins one
 * fixed-width row from each letter's glyph, then fit centres it to kWidth. The version line pads
 * between the name and the version so the whole line comes to 107 characters.
 */
#include "server/banner.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace krl {

namespace {

constexpr std::size_t kWidth = 107;

struct Glyph {
    char letter;
    std::array<std::string_view, 4> rows;
};

// Shadowed block letters; every row of a glyph has the same width.
constexpr Glyph kGlyphs[] = {
    {'W', {"\\ \\        / ", " \\ \\  \\   /  ", "  \\ \\/ \\ /   ", "   \\_/\\_/    "}},
    {'E', {" ____| ", " __|   ", " |     ", "_____| "}},
    {'X', {"\\ \\  / ", " \\  /  ", " /  \\  ", "_/\\_\\  "}},
    {'H', {" |   | ", " |   | ", " ___ | ", "_|  _| "}},
    {'O', {"  _ \\  ", " |   | ", " |   | ", "\\___/  "}},
    {'L', {" |     ", " |     ", " |     ", "_____| "}},
    {'T', {"__ __| ", "   |   ", "   |   ", "  _|   "}},
    {'K', {" |  /  ", " ' /   ", " . \\   ", "_|\\_\\  "}},
    {'R', {"  _ \\  ", " |   | ", " __ <  ", "_| \\_\\ "}},
    {' ', {"   ", "   ", "   ", "   "}},
};

const Glyph& glyph(char c) {
    for (const auto& g : kGlyphs)
        if (g.letter == c) return g;
    // Any letter without a glyph falls back to the last entry, the blank.
    return kGlyphs[std::size(kGlyphs) - 1];
}

std::string fit(std::string row) {
    if (row.size() > kWidth) row.resize(kWidth);
    // An overlong row is cut first, so the result is always 107 characters. Odd padding goes to
    // the right: a 100-character row gets 3 spaces on the left and 4 on the right.
    const std::size_t left = (kWidth - row.size()) / 2;
    return std::string(left, ' ') + row + std::string(kWidth - row.size() - left, ' ');
}

}  // namespace

std::string version_line(const std::string& version, bool debug) {
    std::string name = banner_text;
    if (debug) name += debug_marker;
    // Adding 2 leading spaces, the name, the padding, 8 for "Version " and the version gives 107,
    // and 13 is the debug marker's length. When the texts are too long, the padding clamps at 0
    // and the line grows past 107.
    const long spaces = 97 - (debug ? 13L : 0L) - static_cast<long>(std::strlen(banner_text)) -
                        static_cast<long>(version.size());
    return "  " + name + std::string(spaces > 0 ? static_cast<std::size_t>(spaces) : 0, ' ') + "Version " + version;
}

std::string banner(const std::string& version, bool debug) {
    const std::string_view lettering = "WEXHOLT KRL";
    std::string out = "\n";
    for (std::size_t row = 0; row < 4; ++row) {
        std::string line;
        for (char c : lettering) line += glyph(c).rows[row];
        out += fit(line) + "\n";
    }
    // The rule is two characters wider than the 107-character lettering lines.
    const std::string rule(109, '_');
    out += rule + "\n\n" + version_line(version, debug) + "\n" + rule + "\n\n";
    return out;
}

std::string title_sequence(bool debug) {
    // OSC 0 sets the window title, and BEL (\007) ends the sequence.
    return std::string("\033]0;") + app_title + (debug ? debug_marker : "") + "\007";
}

}  // namespace krl
