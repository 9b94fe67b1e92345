// The rendered badge: its PNG read back pixel by pixel at the geometry's
// landmarks, the PDF card, the log lines and every failure's kind.
#include <gtest/gtest.h>

#include <spng.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "badge/badge.hpp"
#include "badge/badge_error.hpp"
#include "badge/image_codec.hpp"
#include "badge/image_writer.hpp"
#include "badge_rig.hpp"
#include "errors/errors.hpp"
#include "support/process.hpp"

namespace krl {
namespace {

namespace json = boost::json;
using test::BadgeRig;
using test::sample_record;

// An 8-bit colour triple compared member by member through the defaulted ==, so EXPECT_EQ can set
// a decoded pixel against the named colours below.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};
// Lets gtest print a mismatching colour as (r,g,b) instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Rgb& c) { return out << "(" << c.r << "," << c.g << "," << c.b << ")"; }

// The landmark checks expect three colours: kLi is white, kMdr fills the panel, and kDr marks the
// border, the QR finders and the card-code text.
constexpr Rgb kLi{255, 255, 255}, kMdr{0x04, 0x3e, 0x72}, kDr{0x06, 0x29, 0x48};

// A PNG's header facts plus its pixels expanded to packed RGB8, three bytes per pixel in row
// order. The defaults (size 0, colour type -1) are what is left when libspng refuses the header.
struct Decoded {
    std::uint32_t width = 0, height = 0;
    int colour_type = -1, bit_depth = 0;
    std::vector<unsigned char> rgb;
    Rgb at(int x, int y) const {
        // The byte offset is (y * width + x) * 3. On the 540-wide badge, (2, 1) starts at (540 +
        // 2) * 3 = 1626. Nothing is bounds-checked, so callers must keep x < width and y < height.
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

Decoded decode_png(const std::string& png) {
    Decoded out;
    // The deleter frees the libspng context on every return path.
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    spng_set_png_buffer(ctx.get(), png.data(), png.size());
    spng_ihdr ihdr{};
    // On a refused header the result keeps width and height 0, so the size ASSERTs in the geometry
    // test stop before any pixel read.
    if (spng_get_ihdr(ctx.get(), &ihdr)) return out;
    out.width = ihdr.width;
    out.height = ihdr.height;
    out.colour_type = ihdr.color_type;
    out.bit_depth = ihdr.bit_depth;
    std::size_t size = 0;
    // SPNG_FMT_RGB8 turns any colour type into three bytes per pixel, so at() reads every file the
    // same way. The header's own colour type and depth are kept apart so the test can check what
    // was really encoded.
    spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size);
    out.rgb.resize(size);
    spng_decode_image(ctx.get(), out.rgb.data(), size, SPNG_FMT_RGB8, 0);
    return out;
}

Decoded render(const json::value& record, BadgeRig& rig) {
    // This goes through the whole production path: build the badge, take makePNG's base64 text,
    // decode it, then decode the PNG. Exceptions from the constructor or makePNG pass straight
    // out, which the failure test relies on.
    return decode_png(base64_decode(Badge(record, rig.app, &rig.fonts).makePNG()));
}

TEST(BadgeRender, FullBadgeGeometry) {
    BadgeRig rig;
    const Decoded png = render(sample_record(), rig);
    // These are ASSERTs rather than EXPECTs because at() has no bounds check, and a smaller image
    // would let the landmark reads run past the buffer.
    ASSERT_EQ(png.width, 540u);
    ASSERT_EQ(png.height, 856u);
    EXPECT_EQ(png.colour_type, SPNG_COLOR_TYPE_TRUECOLOR);
    EXPECT_EQ(png.bit_depth, 8);
    // Each landmark is a name, x, y and expected colour. Pairs such as x 43/46 and 494/495 at y
    // 270 sit on both sides of an edge, so a one-pixel shift in the geometry fails one of them.
    const std::vector<std::tuple<const char*, int, int, Rgb>> landmarks{
        {"border top-left", 7, 7, kDr},       {"panel top-left", 8, 8, kMdr},
        {"panel bottom-right", 530, 846, kMdr}, {"border right", 531, 400, kDr},
        {"border bottom", 400, 847, kDr},     {"outer square edge", 43, 270, kMdr},
        {"white square edge", 46, 270, kLi},  {"white square last", 494, 270, kLi},
        {"outside white square", 495, 270, kMdr},
        {"white square's rounded corner", 47, 47, kMdr},
        {"left of the QR code", 90, 100, kLi}, {"QR top-left finder", 91, 91, kDr},
        {"QR top-right finder", 447, 91, kDr}, {"QR bottom-left finder", 91, 447, kDr},
        {"right of the QR code", 448, 100, kLi}, {"below the QR code", 100, 448, kLi},
        {"photo frame corner", 284, 600, kLi}, {"photo frame far corner", 500, 816, kLi},
        {"photo frame inner margin", 293, 609, kLi}, {"photo frame inner margin far", 491, 807, kLi},
        {"outside the photo frame", 501, 700, kMdr}, {"below the photo frame", 400, 817, kMdr},
    };
    // The name is streamed after the check so a failure says which landmark moved.
    for (const auto& [what, x, y, colour] : landmarks) EXPECT_EQ(png.at(x, y), colour) << what;
    // Text in light colour is in the text column, and in dark under the QR code.
    auto count = [&](int x0, int y0, int x1, int y1, Rgb c) {
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) n += png.at(x, y) == c;
        return n;
    };
    // These are lower bounds only: they show text was drawn in each area, not what it says.
    EXPECT_GT(count(40, 600, 280, 625, kLi), 50) << "name line";
    EXPECT_GT(count(40, 770, 280, 830, kLi), 50) << "validity lines";
    EXPECT_GT(count(200, 465, 340, 490, kDr), 30) << "card code text";
    EXPECT_GT(count(40, 520, 500, 575, kLi), 200) << "brand name";

    // The debug line with the cardholder JSON appears only because BadgeRig turns debug logging
    // on. The whole log is printed on failure to show what was written instead.
    const std::string log = rig.log_text.str();
    for (const char* line : {"[DEBUG:badge]\tCardholder data: {\"name\": \"Ada Lovelace\"",
                             "[INFO:badge]\tCreating full badge image", "[INFO:badge]\tConverting image to base 64 PNG string"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(BadgeRender, PlaceholderHasNoPhotoNoTextAndNoQr) {
    BadgeRig rig;
    // A JSON null and an empty object are both rendered as the placeholder. One rig, and so one
    // log, is shared by both renders.
    for (const json::value& record : {json::value(nullptr), json::value(json::object{})}) {
        const Decoded png = render(record, rig);
        EXPECT_EQ(png.at(91, 91), kLi);           // no QR code
        EXPECT_EQ(png.at(300, 700), kMdr);        // no photo frame
        EXPECT_EQ(png.at(45, 610), kMdr);         // no text block
        int dark = 0;                              // the placeholder text
        // The placeholder text must leave over 500 dark pixels in the band where a QR code would
        // otherwise be.
        for (int y = 200; y < 340; ++y)
            for (int x = 60; x < 480; ++x) dark += png.at(x, y) == kDr;
        EXPECT_GT(dark, 500);
    }
    EXPECT_NE(rig.log_text.str().find("Creating placeholder badge image"), std::string::npos);
    // At least one of the two records is logged with nothing after "Cardholder data: ".
    EXPECT_NE(rig.log_text.str().find("\tCardholder data: \n"), std::string::npos);
}

TEST(BadgeRender, NoCardCodeShowsTextInsteadOfQr) {
    BadgeRig rig;
    json::object record = sample_record();
    // A card whose code is empty: the QR finder spot stays white, while the photo frame corner
    // shows the rest of the badge was drawn.
    record["cards"] = json::array{json::object{{"cardCode", ""}}};
    const Decoded png = render(record, rig);
    EXPECT_EQ(png.at(91, 91), kLi);
    EXPECT_EQ(png.at(284, 600), kLi);  // the rest of the badge is there
}

TEST(BadgeRender, PdfCardIsOnePageOfIdOneSize) {
    BadgeRig rig;
    // The base64 result of _getB64PDF is decoded and checked as raw PDF text.
    const std::string pdf = base64_decode(Badge(sample_record(), rig.app, &rig.fonts)._getB64PDF());
    // rfind from position 0 can only match at the start, so this is a starts-with check.
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    // The MediaBox is matched as exact text, so a change in the writer's number formatting or
    // spacing fails this even for the same size.
    EXPECT_NE(pdf.find("/MediaBox [ 0 0 153.014 242.646 ]"), std::string::npos);
    EXPECT_NE(rig.log_text.str().find("[INFO:badge]\tConverting badge image to base 64 PDF file"), std::string::npos);
}

TEST(BadgeRender, FailuresHaveTheirKinds) {
    // A PNG header declaring 10000 x 10000 pixels and nothing else.
    std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x27\x10\0\0\x27\x10\x08\x02\0\0\0\0\0\0\0", 33);
    // Returns a copy of the sample record with only the photo replaced, so each case differs from
    // a valid badge in one field.
    const auto with_photo = [](const std::string& photo) {
        json::object r = sample_record();
        r["photo"] = photo;
        return r;
    };
    json::object no_group_name = sample_record();
    // The group object stays, but its name becomes null.
    no_group_name["securityGroup"].as_object()["name"] = nullptr;
    json::object bad_code = sample_record();
    bad_code["cards"] = json::array{json::object{{"cardCode", "12XY"}}};

    BadgeRig rig;
    // Bad base64, an oversized image and a malformed card code are expected as InvalidInputError.
    // The other render failures are pinned only to BadgeError.
    EXPECT_THROW(render(with_photo("not base64!"), rig), InvalidInputError);
    EXPECT_THROW(render(with_photo(base64_encode(huge)), rig), InvalidInputError);
    EXPECT_THROW(render(with_photo(base64_encode("plain text, no image")), rig), BadgeError);
    // "12XY" holds letters that are not hex digits, unlike the sample's "00FF".
    EXPECT_THROW(render(bad_code, rig), InvalidInputError);
    EXPECT_THROW(render(no_group_name, rig), BadgeError);

    json::object bad_date = sample_record();
    bad_date["toDateValid"] = "next Tuesday";
    // The date is checked in the constructor, so construction alone throws, before any render.
    EXPECT_THROW(Badge(bad_date, rig.app, &rig.fonts), InvalidInputError);

    BadgeRig no_brand;
    no_brand.config = IniConfig::parse("[Other]\nx = 1\n");
    // A configuration without the [Badge] section fails already in the constructor. This Badge is
    // built without a font cache argument.
    EXPECT_THROW(Badge(sample_record(), no_brand.app), ConfigError);

    BadgeRig no_fonts;
    // A missing program directory lets construction succeed. The failure comes only when makePNG
    // needs the fonts.
    no_fonts.config.set(IniConfig::kDefaultSection, "path", "/nonexistent/");
    EXPECT_THROW(Badge(sample_record(), no_fonts.app).makePNG(), BadgeError);
}

TEST(BadgeFontsCache, ReplacedFontFileTakesEffect) {
    test::TempDir dir;
    const std::string path = dir.file("calibri.ttf");
    std::filesystem::copy_file(KRL_BUILD_DIR "/badgeFonts/calibri.ttf", path);
    FontCache cache;
    const badge::FontFace first = cache.face(path);
    // An unchanged file returns the same cached face object.
    EXPECT_EQ(cache.face(path).get(), first.get());
    // Without the pause, the first copy and the overwrite could carry the same file time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::filesystem::copy_file(KRL_BUILD_DIR "/badgeFonts/calibrib.ttf", path,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_NE(cache.face(path).get(), first.get());
    std::filesystem::remove(path);
    // Once the file is removed, the lookup throws even though a face for this path was cached
    // before.
    EXPECT_THROW(cache.face(path), BadgeError);
}

TEST(BadgeRender, ConcurrentRendersAgree) {
    BadgeRig rig;
    // Four threads render the same record at once through the one shared rig, font cache and
    // logger. Each result must be byte-identical to this first render on the main thread.
    const std::string expected = Badge(sample_record(), rig.app, &rig.fonts).makePNG();
    // results is sized before the threads start and never resized, so each lambda's reference to
    // its own element stays valid.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] { result = Badge(sample_record(), rig.app, &rig.fonts).makePNG(); });
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace krl
