// The image encoders and the photo path: PNGs read back pixel for pixel with
// libspng, the PDF's image read back with poppler, JPEG photos decoded at a
// reduced size, and the scaling into the photo's square.
#include <gtest/gtest.h>

#include <spng.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "badge/badge.hpp"
#include "badge/badge_error.hpp"
#include "badge/image_codec.hpp"
#include "badge/image_writer.hpp"
#include "badge_rig.hpp"
#include "errors/errors.hpp"
#include "support/process.hpp"

namespace krl {
namespace {

using Pixel = std::uint32_t;  // 0x00RRGGBB

badge::Surface make_image(int width, int height, const std::function<Pixel(int, int)>& pixel) {
    // The surface format is RGB24, which uses 32 bits per pixel with the top byte unused.
    badge::Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            reinterpret_cast<Pixel*>(data + static_cast<std::ptrdiff_t>(y) * stride)[x] = pixel(x, y);
    // The pixels were written directly into the buffer, so cairo must be told about them before it
    // draws from this surface.
    cairo_surface_mark_dirty(image.get());
    return image;
}

Pixel pixel_at(cairo_surface_t* image, int x, int y) {
    const unsigned char* data = cairo_image_surface_get_data(image);
    // Masks off the unused top byte so comparisons see only 0x00RRGGBB.
    return reinterpret_cast<const Pixel*>(data + static_cast<std::ptrdiff_t>(y) * cairo_image_surface_get_stride(image))[x] &
           0xffffff;
}

// The PNG's pixels as 0x00RRGGBB; empty when libspng refuses the file.
std::vector<Pixel> read_png(const std::string& png, std::uint32_t& width, std::uint32_t& height) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    // CRC errors in both critical and ancillary chunks are made fatal, so an encoder writing a
    // wrong checksum fails here instead of being tolerated.
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (spng_get_ihdr(ctx.get(), &ihdr) || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size)) return {};
    std::vector<unsigned char> rgb(size);
    if (spng_decode_image(ctx.get(), rgb.data(), size, SPNG_FMT_RGB8, 0)) return {};
    // Width and height are written only after a successful decode. On failure the caller's zeros
    // stay, and its size ASSERTs fail.
    width = ihdr.width;
    height = ihdr.height;
    std::vector<Pixel> pixels(size / 3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (Pixel{rgb[3 * i]} << 16) | (Pixel{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
    return pixels;
}

void expect_same_pixels(cairo_surface_t* image, const std::string& png, const std::string& what) {
    std::uint32_t width = 0, height = 0;
    // The size checks come first because the loop indexes pixels by y * width + x.
    const std::vector<Pixel> pixels = read_png(png, width, height);
    ASSERT_EQ(width, static_cast<std::uint32_t>(cairo_image_surface_get_width(image))) << what;
    ASSERT_EQ(height, static_cast<std::uint32_t>(cairo_image_surface_get_height(image))) << what;
    int wrong = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            wrong += pixels[y * width + x] != pixel_at(image, static_cast<int>(x), static_cast<int>(y));
    // Mismatches are counted, so one failure reports how many pixels differ instead of stopping at
    // the first.
    EXPECT_EQ(wrong, 0) << what;
}

TEST(ImageWriter, PngReadsBackExactly) {
    // A fixed seed gives the same noise and shuffle on every run.
    std::mt19937 random(7);
    std::vector<Pixel> noise(1 << 16);
    for (auto& p : noise) p = random() & 0xffffff;
    // One row whose "sub" bytes 1..20 (with the filter byte and the end
    // code) have Fibonacci counts 1, 2, 3, 5, ...: a Huffman code for them is
    // 20 bits deep, past deflate's 15.
    std::vector<std::uint8_t> filtered;
    // Value 1 gets b - 1 = 1 copy, since the row's sub filter byte is also 1 and brings it to 2.
    // Value 2 gets 3, value 3 gets 5, value 4 gets 8, and so on; a and b step along the sequence.
    for (int value = 1, a = 1, b = 2; value <= 20; ++value, a = std::exchange(b, a + b))
        filtered.insert(filtered.end(), static_cast<std::size_t>(value == 1 ? b - 1 : b), static_cast<std::uint8_t>(value));
    // Shuffling keeps the counts but breaks up the sorted runs.
    std::shuffle(filtered.begin(), filtered.end(), random);
    // Zero padding up to a multiple of three gives whole pixels. The zeros add to byte 0's count,
    // not to bytes 1..20.
    filtered.resize((filtered.size() + 2) / 3 * 3, 0);
    std::vector<Pixel> skewed(filtered.size() / 3);
    for (std::size_t i = 0; i < skewed.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            // Each channel is the previous pixel's channel plus the wanted byte, mod 256. This
            // undoes the sub filter, so sub-filtering the row gives back the filtered bytes. The
            // first pixel's left neighbour counts as 0.
            const Pixel left = i ? (skewed[i - 1] >> (16 - 8 * c)) & 0xff : 0;
            skewed[i] |= ((left + filtered[3 * i + c]) & 0xff) << (16 - 8 * c);
        }
    const struct {
        const char* what;
        int width, height;
        std::function<Pixel(int, int)> pixel;
    } cases[] = {
        {"one pixel", 1, 1, [](int, int) { return 0x123456u; }},
        {"flat badge-sized", 540, 856, [](int, int) { return 0x043e72u; }},
        {"noise", 37, 23, [&](int x, int y) { return noise[y * 37 + x]; }},
        {"one column", 1, 300, [](int, int y) { return static_cast<Pixel>(y * 0x010101 % 0x1000000); }},
        // Rows of 2100 bytes: zero runs longer than the longest copy, rows repeated.
        {"stripes", 700, 40, [](int x, int y) { return (y / 7) % 2 ? 0xffffffu : static_cast<Pixel>(x > 350 ? 0x062948 : 0); }},
        {"runs of every short length", 300, 3,
         [](int x, int y) { return static_cast<Pixel>((x * (x + y)) % 7 < 3 ? 0 : 0x00ff00 * (x % 5)); }},
        // The unused top byte differs between equal rows.
        {"unused byte differs", 20, 4, [](int x, int y) { return static_cast<Pixel>((y % 2) << 24 | (x * 9)); }},
        {"noise badge-sized (many blocks)", 540, 856, [&](int x, int y) { return noise[(y * 540 + x) % noise.size()]; }},
        {"skewed byte counts", static_cast<int>(skewed.size()), 1, [&](int x, int) { return skewed[x]; }},
        {"noise block on flat colour", 540, 300,
         [&](int x, int y) { return x > 200 && x < 400 && y > 50 && y < 250 ? noise[(y * 540 + x) % noise.size()] : 0x062948u; }},
    };
    // Every case is encoded, decoded back with libspng and compared pixel for pixel.
    for (const auto& c : cases) {
        const badge::Surface image = make_image(c.width, c.height, c.pixel);
        expect_same_pixels(image.get(), encode_png(image.get()), c.what);
    }
    // Flat colour costs next to nothing.
    const badge::Surface flat = make_image(540, 856, [](int, int) { return 0x043e72u; });
    // Under 4000 bytes for 540 x 856 pixels means repeated rows must be compressed, not stored.
    EXPECT_LT(encode_png(flat.get()).size(), 4000u);
}

TEST(ImageWriter, PdfShowsTheBadgeOnOneIdOnePage) {
    test::BadgeRig rig;
    // _build gives the badge surface before any encoding, so the PDF's embedded image can be
    // compared with the exact pixels.
    const badge::Surface image = Badge(test::sample_record(), rig.app, &rig.fonts)._build();
    const std::string pdf = encode_pdf(image.get(), Badge::kPdfWidth, Badge::kPdfHeight, Badge::kPdfScale, -1, -1);
    test::TempDir dir;
    const std::string path = dir.file("card.pdf");
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(pdf.data(), 1, pdf.size(), out);
        std::fclose(out);
    }
    // pdfinfo's lines with the spaces after the colon squeezed to one.
    std::string info;
    // A space is kept only at the start or after a character that is not a space, so a padded
    // "Pages:      1" becomes "Pages: 1".
    for (const char c : test::run_command("pdfinfo '" + path + "' 2>&1"))
        if (c != ' ' || info.empty() || info.back() != ' ') info += c;
    EXPECT_NE(info.find("Pages: 1\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Page size: 153.014 x 242.646 pts"), std::string::npos) << info;
    // 2>&1 folds pdfinfo's error output into the text, so any reported Error fails the test.
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
    // The embedded image, as poppler decodes it, is the badge pixel for pixel.
    test::run_command("pdfimages -png '" + path + "' '" + dir.file("image") + "' 2>&1");
    expect_same_pixels(image.get(), test::read_source_file(dir.file("image-000.png")), "the PDF's image");
}

// With components == 1 only the low byte of each pixel is written, as the grey value. Otherwise
// the bytes are R, G, B. stb writes at quality 90 and hands its output in chunks to the callback,
// which appends them to the string.
std::string jpeg_of(int width, int height, const std::function<Pixel(int, int)>& pixel, int components = 3) {
    std::vector<unsigned char> bytes;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Pixel p = pixel(x, y);
            if (components == 1) {
                bytes.push_back(static_cast<unsigned char>(p));
                continue;
            }
            bytes.push_back(static_cast<unsigned char>(p >> 16));
            bytes.push_back(static_cast<unsigned char>(p >> 8));
            bytes.push_back(static_cast<unsigned char>(p));
        }
    std::string jpeg;
    stbi_write_jpg_to_func([](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
                           &jpeg, width, height, components, bytes.data(), 90);
    return jpeg;
}

// Within `tolerance` per channel (JPEG is lossy).
::testing::AssertionResult near(Pixel actual, Pixel expected, int tolerance = 6) {
    // Each channel is checked on its own. For example, 0xc22310 against 0xc02010 differs by 2, 3
    // and 0, and passes at the default 6.
    for (int shift : {16, 8, 0})
        if (std::abs(static_cast<int>((actual >> shift) & 0xff) - static_cast<int>((expected >> shift) & 0xff)) > tolerance)
            return ::testing::AssertionFailure() << std::hex << actual << " is not near " << expected;
    return ::testing::AssertionSuccess();
}

TEST(PhotoDecode, JpegDecodesAtTheSmallestEighthCoveringTheSquare) {
    const std::string photo = base64_encode(jpeg_of(640, 480, [](int x, int) { return x < 320 ? 0xc02010u : 0x10a040u; }));
    const struct {
        int min_side, width, height;
    } cases[] = {{0, 640, 480}, {196, 320, 240}, {240, 320, 240}, {241, 400, 300}, {480, 640, 480}, {2000, 640, 480}};
    for (const auto& c : cases) {
        const badge::Surface image = decode_photo(photo, c.min_side);
        EXPECT_EQ(cairo_image_surface_get_width(image.get()), c.width) << c.min_side;
        EXPECT_EQ(cairo_image_surface_get_height(image.get()), c.height) << c.min_side;
        // Samples at a quarter and three quarters of the width stay clear of the colour seam in
        // the middle, where JPEG blurs.
        EXPECT_TRUE(near(pixel_at(image.get(), c.width / 4, c.height / 2), 0xc02010)) << c.min_side;
        EXPECT_TRUE(near(pixel_at(image.get(), c.width * 3 / 4, c.height / 2), 0x10a040)) << c.min_side;
    }
    // Grey JPEGs come out grey in RGB.
    const badge::Surface grey = decode_photo(base64_encode(jpeg_of(50, 40, [](int, int) { return 0x80u; }, 1)), 20);
    EXPECT_TRUE(near(pixel_at(grey.get(), 10, 10), 0x808080));
}

TEST(PhotoDecode, BadJpegsAreRefused) {
    std::string jpeg = jpeg_of(64, 48, [](int, int) { return 0x336699u; });
    // The frame header (SOF0) declaring 10000 x 10000 pixels.
    std::string huge = jpeg;
    const std::size_t sof = huge.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    // Offset 5 from the marker skips the marker, length and precision bytes. It reaches the
    // two-byte height and width fields of the SOF0 segment.
    huge.replace(sof + 5, 4, std::string("\x27\x10\x27\x10", 4));
    EXPECT_THROW(decode_photo(base64_encode(huge), 196), InvalidInputError);
    // A start-of-image and APP0 marker followed by text that is not a JPEG segment.
    EXPECT_THROW(decode_photo(base64_encode(std::string("\xff\xd8\xff\xe0 not really", 15)), 196), BadgeError);
    // Cut short: what was read is shown (the rest grey), or the file is refused; never more.
    for (std::size_t keep : {jpeg.size() / 2, std::size_t{200}, std::size_t{20}}) {
        try {
            const badge::Surface image = decode_photo(base64_encode(jpeg.substr(0, keep)), 32);
            // For min_side 32, 5/8 makes the 48-pixel side 30, too small, and 6/8 makes it 36, so
            // the width is 48.
            EXPECT_EQ(cairo_image_surface_get_width(image.get()), 48);  // six eighths of 64
        } catch (const BadgeError&) {
        }
    }
}

TEST(PhotoScale, FillsTheSquareWithTheAverageOfWhatItCovers) {
    const badge::Surface target = make_image(10, 4, [](int, int) { return 0xffffffu; });
    // Shrinking 4 -> 2 averages pairs; enlarging 2 -> 4 interpolates between the two.
    const badge::Surface shrink = make_image(4, 1, [](int x, int) { return x < 2 ? 0x000000u : 0x0000ffu; });
    // Shrinking 4 to 2 makes each target pixel the average of one source pair. That gives 0 from
    // the two black pixels and 255 blue from the two blue ones.
    draw_scaled(shrink.get(), target.get(), 1, 1, 2, 1);
    EXPECT_EQ(pixel_at(target.get(), 1, 1), 0x000000u);
    EXPECT_EQ(pixel_at(target.get(), 2, 1), 0x0000ffu);
    const badge::Surface thirds = make_image(3, 1, [](int x, int) { return x == 1 ? 0x0000ffu : 0x000000u; });
    draw_scaled(thirds.get(), target.get(), 1, 1, 2, 1);
    // Each target pixel covers 1.5 source pixels: all of pixel 0 and half of pixel 1. That gives
    // 127.5 / 1.5 = 85 = 0x55.
    EXPECT_EQ(pixel_at(target.get(), 1, 1), 0x000055u);  // (0 + 255 / 2) / 1.5
    const badge::Surface grow = make_image(2, 1, [](int x, int) { return x ? 0x0000ffu : 0x000000u; });
    draw_scaled(grow.get(), target.get(), 4, 2, 4, 1);
    EXPECT_EQ(pixel_at(target.get(), 4, 2), 0x000000u);
    // Target centres map to source x 0.25, 0.75, 1.25 and 1.75. Interpolating between the source
    // centres 0.5 and 1.5, with clamping at the ends, gives 0, 63.75 → 0x40, 191.25 → 0xbf, and
    // 255.
    EXPECT_EQ(pixel_at(target.get(), 5, 2), 0x000040u);
    EXPECT_EQ(pixel_at(target.get(), 6, 2), 0x0000bfu);
    EXPECT_EQ(pixel_at(target.get(), 7, 2), 0x0000ffu);
    EXPECT_EQ(pixel_at(target.get(), 0, 0), 0xffffffu);  // nothing outside the square
    EXPECT_EQ(pixel_at(target.get(), 8, 2), 0xffffffu);
    // A square reaching past the target (x 8 + width 4 > 10) throws instead of drawing part of it.
    EXPECT_THROW(draw_scaled(grow.get(), target.get(), 8, 0, 4, 4), BadgeError);

    // Flat colour stays exactly flat at any scale.
    for (const auto& [w, h] : {std::pair{640, 480}, {240, 300}, {1, 1}, {197, 196}, {196, 196}, {3000, 7}}) {
        const badge::Surface photo = make_image(w, h, [](int, int) { return 0x4080c0u; });
        const badge::Surface square = make_image(196, 196, [](int, int) { return 0u; });
        draw_scaled(photo.get(), square.get(), 0, 0, 196, 196);
        int wrong = 0;
        for (int y = 0; y < 196; ++y)
            for (int x = 0; x < 196; ++x) wrong += pixel_at(square.get(), x, y) != 0x4080c0u;
        EXPECT_EQ(wrong, 0) << w << " x " << h;
    }
}

TEST(PhotoScale, JpegPhotoFillsItsFrameOnTheBadge) {
    test::BadgeRig rig;
    boost::json::object record = test::sample_record();
    record["photo"] = base64_encode(jpeg_of(640, 480, [](int, int) { return 0xc02010u; }));
    const badge::Surface image = Badge(record, rig.app, &rig.fonts)._build();
    // The sample points are the two inner corners and the centre of the area the photo fills.
    for (const auto& [x, y] : {std::pair{294, 610}, {489, 805}, {391, 707}})
        EXPECT_TRUE(near(pixel_at(image.get(), x, y), 0xc02010)) << x << "," << y;
    // One pixel outside that area on each side, the white frame margin is untouched.
    EXPECT_EQ(pixel_at(image.get(), 293, 609), 0xffffffu);
    EXPECT_EQ(pixel_at(image.get(), 490, 806), 0xffffffu);
}

}  // namespace
}  // namespace krl
