#include "badge/image_writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

#include <zlib.h>

#include "badge/badge_error.hpp"

namespace krl {

namespace {

// ---- Deflate (RFC 1951) of PNG rows: literals and runs of zeros ----------

constexpr int kMaxMatch = 258;
constexpr int kLitLenSymbols = 286;  // 0-255 literals, 256 end of block, 257-285 lengths
constexpr int kEndOfBlock = 256;
constexpr int kDistSymbols = 30;
constexpr int kMaxBits = 15;
constexpr int kMaxCodeLengthBits = 7;
// A block ends after the row that takes it past this many symbols; each block
// has codes of its own.
constexpr std::size_t kBlockSymbols = 65536;

struct LengthCode {
    std::uint16_t symbol = 0;
    std::uint8_t extra_bits = 0;
    std::uint16_t extra = 0;
};

// The length symbol, extra bits and their value for match lengths 3..258.
constexpr std::array<LengthCode, kMaxMatch + 1> make_length_codes() {
    constexpr int base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    constexpr int extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    std::array<LengthCode, kMaxMatch + 1> table{};
    for (int code = 0; code < 29; ++code) {
        const int last = code == 28 ? 258 : std::min(base[code] + (1 << extra[code]) - 1, 257);
        for (int length = base[code]; length <= last; ++length)
            table[length] = LengthCode{static_cast<std::uint16_t>(257 + code), static_cast<std::uint8_t>(extra[code]),
                                       static_cast<std::uint16_t>(length - base[code])};
    }
    return table;
}
constexpr std::array<LengthCode, kMaxMatch + 1> kLengthCodes = make_length_codes();

// zlib's checksum of the uncompressed bytes, with runs of zeros in one step.
// end_row() reduces it; between calls at most ~100 kB may be added.
class Adler32 {
public:
    void byte(std::uint8_t value) {
        a_ += value;
        b_ += a_;
    }
    void zeros(std::size_t n) { b_ += n * a_; }
    void end_row() {
        a_ %= kBase;
        b_ %= kBase;
    }
    std::uint32_t value() const { return static_cast<std::uint32_t>((b_ % kBase) << 16 | (a_ % kBase)); }

private:
    static constexpr std::uint64_t kBase = 65521;
    std::uint64_t a_ = 1, b_ = 0;
};

// The symbols of a block: a byte (0-255), or 256 + n for a copy of n bytes
// (3..258) at distance 1, which repeats the zero before it. The caller makes
// room for the worst case (a symbol per byte) of what it adds before clear().
class Tokens {
public:
    // `storage` is kept by the caller between images.
    Tokens(std::vector<std::uint16_t>& storage, std::size_t capacity) {
        if (storage.size() < capacity) storage.resize(capacity);
        begin_ = end_ = storage.data();
    }
    void clear() {
        end_ = begin_;
        for (auto& tally : literal_freq_) tally.fill(0);
        copy_freq_.fill(0);
    }
    void literal(std::uint8_t byte, int histogram = 0) {
        *end_++ = byte;
        ++literal_freq_[histogram][byte];
    }
    // `n` zero bytes: one literal zero, then copies of it.
    void zeros(std::size_t n) {
        if (n < 4) {
            for (; n; --n) literal(0);
            return;
        }
        literal(0);
        std::size_t rest = n - 1;
        while (rest > kMaxMatch) {
            copy(kMaxMatch);
            rest -= kMaxMatch;
        }
        if (rest >= 3) copy(static_cast<int>(rest));
        else
            for (; rest; --rest) literal(0);
    }
    // A filtered row: literals, with runs of zeros as copies; `check` takes
    // the bytes too.
    void row(const std::uint8_t* bytes, std::size_t n, Adler32& check) {
        std::size_t i = 0;
        while (i < n) {
            if (bytes[i]) {
                check.byte(bytes[i]);
                // Two tallies in turn, so that a run of one value does not
                // wait on its own count.
                literal(bytes[i], static_cast<int>(i & 1));
                ++i;
                continue;
            }
            std::size_t j = i + 1;
            while (j + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, bytes + j, 8);
                if (word) break;
                j += 8;
            }
            while (j < n && !bytes[j]) ++j;
            zeros(j - i);
            check.zeros(j - i);
            i = j;
        }
    }
    const std::uint16_t* begin() const { return begin_; }
    const std::uint16_t* end() const { return end_; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
    std::uint32_t literal_freq(int byte) const { return literal_freq_[0][byte] + literal_freq_[1][byte]; }
    std::uint32_t copy_freq(int length) const { return copy_freq_[length]; }

private:
    void copy(int length) {
        *end_++ = static_cast<std::uint16_t>(256 + length);
        ++copy_freq_[length];
    }
    std::uint16_t* begin_;
    std::uint16_t* end_;
    std::array<std::array<std::uint32_t, 256>, 2> literal_freq_{};
    std::array<std::uint32_t, kMaxMatch + 1> copy_freq_{};
};

// Code lengths (at most `max_bits`) of a Huffman code for `freq`; symbols of
// frequency 0 get none. At least two symbols must have a frequency.
void huffman_lengths(const std::uint32_t* freq, int n, int max_bits, std::uint8_t* lengths) {
    std::fill(lengths, lengths + n, 0);
    // Symbols by ascending frequency (then number), as frequency << 16 | symbol.
    std::array<std::uint64_t, kLitLenSymbols> sorted{};
    int leaves = 0;
    for (int s = 0; s < n; ++s)
        if (freq[s]) sorted[leaves++] = static_cast<std::uint64_t>(freq[s]) << 16 | static_cast<std::uint64_t>(s);
    if (leaves < 2) throw BadgeError("Image coding failed: too few symbols");
    std::sort(sorted.begin(), sorted.begin() + leaves);
    std::array<int, kLitLenSymbols> symbols{};
    for (int i = 0; i < leaves; ++i) symbols[i] = static_cast<int>(sorted[i] & 0xffff);

    // Huffman tree by two queues: the sorted leaves (nodes 0..leaves-1) and
    // the inner nodes (leaves..), which are made in order of weight.
    std::array<std::uint64_t, 2 * kLitLenSymbols> weight{};
    std::array<int, 2 * kLitLenSymbols> parent{};
    for (int i = 0; i < leaves; ++i) weight[i] = sorted[i] >> 16;
    int next_leaf = 0, next_inner = leaves, made = leaves;
    const auto smallest = [&]() {
        if (next_leaf < leaves && (next_inner == made || weight[next_leaf] <= weight[next_inner])) return next_leaf++;
        return next_inner++;
    };
    while (made < 2 * leaves - 1) {
        const int a = smallest(), b = smallest();
        weight[made] = weight[a] + weight[b];
        parent[a] = parent[b] = made;
        ++made;
    }
    std::array<int, 2 * kLitLenSymbols> depth{};
    depth[2 * leaves - 2] = 0;
    for (int node = 2 * leaves - 3; node >= 0; --node) depth[node] = depth[parent[node]] + 1;

    // Lengths per depth, the deepest folded into max_bits, then the Kraft sum
    // restored by lengthening shorter codes.
    std::array<int, kMaxBits + 1> count{};
    for (int i = 0; i < leaves; ++i) ++count[std::min(depth[i], max_bits)];
    std::uint32_t total = 0;
    for (int bits = 1; bits <= max_bits; ++bits) total += static_cast<std::uint32_t>(count[bits]) << (max_bits - bits);
    while (total > (1u << max_bits)) {
        --count[max_bits];
        for (int bits = max_bits - 1; bits > 0; --bits)
            if (count[bits]) {
                --count[bits];
                count[bits + 1] += 2;
                break;
            }
        --total;
    }
    // The least frequent symbols get the longest codes.
    int i = 0;
    for (int bits = max_bits; bits >= 1; --bits)
        for (int k = 0; k < count[bits]; ++k) lengths[symbols[i++]] = static_cast<std::uint8_t>(bits);
}

// Canonical codes for `lengths`, bit-reversed as deflate writes them.
void huffman_codes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
    std::array<int, kMaxBits + 2> count{};
    for (int s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    std::array<std::uint32_t, kMaxBits + 2> next{};
    std::uint32_t code = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        code = (code + static_cast<std::uint32_t>(count[bits - 1])) << 1;
        next[bits] = code;
    }
    for (int s = 0; s < n; ++s) {
        const int bits = lengths[s];
        if (!bits) continue;
        std::uint32_t c = next[bits]++, reversed = 0;
        for (int b = 0; b < bits; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// Bits into a buffer with room for them and 8 bytes more.
class BitWriter {
public:
    explicit BitWriter(char* out) : out_(out) {}
    // At most 56 bits at once.
    void put(std::uint64_t bits, int count) {
        buffer_ |= bits << filled_;
        filled_ += count;
        const int whole = filled_ >> 3;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::memcpy(out_, &buffer_, 8);
#else
        for (int i = 0; i < 8; ++i) out_[i] = static_cast<char>(buffer_ >> (8 * i));
#endif
        out_ += whole;
        buffer_ = whole == 8 ? 0 : buffer_ >> (8 * whole);
        filled_ &= 7;
    }
    // Goes on writing at `out`; the bits not yet in whole bytes come along.
    void restart(char* out) { out_ = out; }
    // The end of the whole bytes written.
    const char* position() const { return out_; }
    // Pads to a whole byte; returns the end of the bytes written.
    char* finish() {
        if (filled_ > 0) *out_++ = static_cast<char>(buffer_ & 0xff);
        return out_;
    }

private:
    char* out_;
    std::uint64_t buffer_ = 0;
    int filled_ = 0;
};

// One dynamic-Huffman block holding `tokens`, through `bits` (which writes
// into `buffer`), its whole bytes appended to `out`.
void write_block(const Tokens& tokens, bool final, BitWriter& bits, std::vector<char>& buffer, std::string& out) {
    std::array<std::uint32_t, kLitLenSymbols> lit_freq{};
    for (int b = 0; b < 256; ++b) lit_freq[b] = tokens.literal_freq(b);
    std::uint32_t copies = 0;
    for (int length = 3; length <= kMaxMatch; ++length) {
        lit_freq[kLengthCodes[length].symbol] += tokens.copy_freq(length);
        copies += tokens.copy_freq(length);
    }
    lit_freq[kEndOfBlock] = 1;
    // Distance 1 is the only one used; a second code keeps the code complete.
    std::array<std::uint32_t, kDistSymbols> dist_freq{};
    dist_freq[0] = std::max<std::uint32_t>(copies, 1);
    dist_freq[1] = 1;

    std::array<std::uint8_t, kLitLenSymbols> lit_len{};
    std::array<std::uint8_t, kDistSymbols> dist_len{};
    // A lone literal would leave one code: add another so the code is complete.
    if (std::count_if(lit_freq.begin(), lit_freq.end(), [](std::uint32_t f) { return f != 0; }) < 2) lit_freq[0] += 1;
    huffman_lengths(lit_freq.data(), kLitLenSymbols, kMaxBits, lit_len.data());
    huffman_lengths(dist_freq.data(), kDistSymbols, kMaxBits, dist_len.data());
    std::array<std::uint16_t, kLitLenSymbols> lit_code{};
    std::array<std::uint16_t, kDistSymbols> dist_code{};
    huffman_codes(lit_len.data(), kLitLenSymbols, lit_code.data());
    huffman_codes(dist_len.data(), kDistSymbols, dist_code.data());

    int hlit = kLitLenSymbols;
    while (hlit > 257 && !lit_len[hlit - 1]) --hlit;
    int hdist = kDistSymbols;
    while (hdist > 1 && !dist_len[hdist - 1]) --hdist;

    // The code lengths, run-length coded (16: repeat previous 3-6, 17: 3-10
    // zeros, 18: 11-138 zeros).
    std::vector<std::uint8_t> lengths(lit_len.begin(), lit_len.begin() + hlit);
    lengths.insert(lengths.end(), dist_len.begin(), dist_len.begin() + hdist);
    struct Item {
        std::uint8_t symbol, extra;
    };
    std::vector<Item> items;
    for (std::size_t i = 0; i < lengths.size();) {
        const std::uint8_t value = lengths[i];
        std::size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == value) ++run;
        i += run;
        if (value == 0) {
            while (run >= 11) {
                const std::size_t r = std::min<std::size_t>(run, 138);
                items.push_back({18, static_cast<std::uint8_t>(r - 11)});
                run -= r;
            }
            if (run >= 3) {
                items.push_back({17, static_cast<std::uint8_t>(run - 3)});
                run = 0;
            }
        } else {
            items.push_back({value, 0});
            --run;
            while (run >= 3) {
                const std::size_t r = std::min<std::size_t>(run, 6);
                items.push_back({16, static_cast<std::uint8_t>(r - 3)});
                run -= r;
            }
        }
        for (; run; --run) items.push_back({value, 0});
    }
    std::array<std::uint32_t, 19> cl_freq{};
    for (const Item& item : items) ++cl_freq[item.symbol];
    if (std::count_if(cl_freq.begin(), cl_freq.end(), [](std::uint32_t f) { return f != 0; }) < 2)
        cl_freq[cl_freq[0] ? 1 : 0] += 1;
    std::array<std::uint8_t, 19> cl_len{};
    std::array<std::uint16_t, 19> cl_code{};
    huffman_lengths(cl_freq.data(), 19, kMaxCodeLengthBits, cl_len.data());
    huffman_codes(cl_len.data(), 19, cl_code.data());
    constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int hclen = 19;
    while (hclen > 4 && !cl_len[kOrder[hclen - 1]]) --hclen;

    // Each symbol's bits in one piece: its code, and for a copy the length's
    // extra bits and the distance code (at most 15 + 5 + 15 bits).
    struct Piece {
        std::uint64_t bits;
        int count;
    };
    std::array<Piece, 256 + kMaxMatch + 1> pieces{};
    for (int t = 0; t < 256; ++t) pieces[t] = {lit_code[t], lit_len[t]};
    for (int length = 3; length <= kMaxMatch; ++length) {
        const LengthCode& lc = kLengthCodes[length];
        Piece& p = pieces[256 + length];
        p.bits = lit_code[lc.symbol];
        p.count = lit_len[lc.symbol];
        p.bits |= static_cast<std::uint64_t>(lc.extra) << p.count;
        p.count += lc.extra_bits;
        p.bits |= static_cast<std::uint64_t>(dist_code[0]) << p.count;
        p.count += dist_len[0];
    }

    // Room for the header (< 400 bytes) and the longest piece for every symbol.
    int longest = 0;
    for (const Piece& p : pieces) longest = std::max(longest, p.count);
    const std::size_t room = 1032 + tokens.size() * static_cast<std::size_t>(longest + 7) / 8;
    if (buffer.size() < room) buffer.resize(room);
    bits.restart(buffer.data());
    bits.put(final ? 1 : 0, 1);
    bits.put(2, 2);  // dynamic Huffman codes
    bits.put(static_cast<std::uint32_t>(hlit - 257), 5);
    bits.put(static_cast<std::uint32_t>(hdist - 1), 5);
    bits.put(static_cast<std::uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) bits.put(cl_len[kOrder[i]], 3);
    for (const Item& item : items) {
        bits.put(cl_code[item.symbol], cl_len[item.symbol]);
        if (item.symbol == 16) bits.put(item.extra, 2);
        else if (item.symbol == 17) bits.put(item.extra, 3);
        else if (item.symbol == 18) bits.put(item.extra, 7);
    }
    for (const std::uint16_t t : tokens) bits.put(pieces[t].bits, pieces[t].count);
    bits.put(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);
    const char* end = final ? bits.finish() : bits.position();
    out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

void put_be32(std::string& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

void check_rgb24(cairo_surface_t* image) {
    if (cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(image) != CAIRO_FORMAT_RGB24 || cairo_image_surface_get_width(image) <= 0 ||
        cairo_image_surface_get_height(image) <= 0)
        throw BadgeError("Image coding failed: not an RGB image");
}

// ---- PNG -----------------------------------------------------------------

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out += data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    put_be32(out, static_cast<std::uint32_t>(crc));
}

// ---- PDF -----------------------------------------------------------------

// A number as PDF writes it: up to 3 decimals, no trailing zeros.
std::string pdf_number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

}  // namespace

std::string deflate_image_rows(cairo_surface_t* image) {
    check_rgb24(image);
    cairo_surface_flush(image);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;

    // Kept per thread between images (about 250 kB for a badge): the symbols
    // of one block, the block's bits, a filtered row.
    thread_local std::vector<std::uint16_t> storage;
    thread_local std::vector<char> buffer;
    thread_local std::vector<std::uint8_t> filtered;
    Tokens tokens(storage, kBlockSymbols + row_bytes + 1);
    filtered.resize(row_bytes + 1);

    std::string z;
    z.push_back(static_cast<char>(0x78));  // deflate, 32 KB window
    z.push_back(static_cast<char>(0x01));  // no dictionary; header check
    BitWriter bits(nullptr);
    Adler32 check;
    for (int y = 0; y < height; ++y) {
        if (tokens.size() >= kBlockSymbols) {
            write_block(tokens, false, bits, buffer, z);
            tokens.clear();
        }
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        bool same = false;
        if (y > 0) {
            const auto* above = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y - 1) * stride);
            same = std::memcmp(row, above, static_cast<std::size_t>(width) * 4) == 0;
            if (!same) {  // equal but for the unused byte?
                std::uint32_t differ = 0;
                for (int x = 0; x < width; ++x) differ |= (row[x] ^ above[x]) & 0xffffff;
                same = differ == 0;
            }
        }
        if (same) {
            // "Up": all zeros.
            tokens.literal(2);
            tokens.zeros(row_bytes);
            check.byte(2);
            check.zeros(row_bytes);
            check.end_row();
            continue;
        }
        // "Sub" (each byte less the same byte of the pixel to its left) or
        // "up" (less the byte above), whichever leaves more pixels zero: sub
        // for flat colour, up for shapes that go on from the row above.
        const std::uint32_t* above =
            y > 0 ? reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y - 1) * stride) : nullptr;
        int sub_changes = (row[0] & 0xffffff) != 0, up_changes = sub_changes;
        if (above) {
            up_changes = 0;
            for (int x = 0; x < width; ++x) up_changes += ((row[x] ^ above[x]) & 0xffffff) != 0;
        }
        for (int x = 1; x < width; ++x) sub_changes += ((row[x] ^ row[x - 1]) & 0xffffff) != 0;
        const bool up = above && up_changes < sub_changes;
        std::uint8_t* out = filtered.data();
        *out++ = up ? 2 : 1;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = row[x];
            const std::uint32_t q = up ? above[x] : x > 0 ? row[x - 1] : 0;
            *out++ = static_cast<std::uint8_t>((p >> 16) - (q >> 16));
            *out++ = static_cast<std::uint8_t>((p >> 8) - (q >> 8));
            *out++ = static_cast<std::uint8_t>(p - q);
        }
        tokens.literal(filtered[0]);
        check.byte(filtered[0]);
        tokens.row(filtered.data() + 1, row_bytes, check);
        check.end_row();
    }

    write_block(tokens, true, bits, buffer, z);
    put_be32(z, check.value());
    return z;
}

std::string encode_png(cairo_surface_t* image) {
    const std::string z = deflate_image_rows(image);
    std::string ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(cairo_image_surface_get_width(image)));
    put_be32(ihdr, static_cast<std::uint32_t>(cairo_image_surface_get_height(image)));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, filter set 0, not interlaced
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.reserve(z.size() + 64);
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", z);
    put_chunk(png, "IEND", "");
    return png;
}

std::string encode_pdf(cairo_surface_t* image, double width_pt, double height_pt, double scale, double x, double y) {
    const std::string z = deflate_image_rows(image);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const std::string content = "q " + pdf_number(width * scale) + " 0 0 " + pdf_number(height * scale) + " " +
                                pdf_number(x * scale) + " " + pdf_number(y * scale) + " cm /Im0 Do Q\n";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 " + pdf_number(width_pt) + " " + pdf_number(height_pt) +
            " ] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
            " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Interpolate true /Filter /FlateDecode"
            " /DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns " +
            std::to_string(width) + " >> /Length " + std::to_string(z.size()) + " >>\nstream\n",
    };
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    pdf.reserve(z.size() + 1024);
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i];
        if (i + 1 == std::size(objects)) pdf += z + "\nendstream";
        pdf += "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace krl
