/*
 * Renders one cardholder's badge with cairo and returns it as base64 PNG or PDF text. The
 * constructor turns the record into BadgeData once. Each makePNG or _getB64PDF call then runs
 * _build. _build copies a cached background into a fresh surface and draws on it: either the QR
 * code and its text or a centred placeholder, then the brand name, and for a record the photo and
 * detail text. The three Pens share one cairo context and reselect their font on each call, so
 * their calls may interleave.
 */
#include "badge/badge.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "badge/badge_error.hpp"
#include "badge/badge_fonts.hpp"
#include "badge/image_codec.hpp"
#include "badge/image_writer.hpp"
#include "badge/qr_code.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "errors/errors.hpp"
#include "utils/base64.hpp"
#include "utils/utf8.hpp"

namespace krl {

namespace {

struct Rgb {
    double r, g, b;
};
// The palette: light, mid dark, dark.
constexpr Rgb kLi{1.0, 1.0, 1.0};
constexpr Rgb kMdr{0x04 / 255.0, 0x3e / 255.0, 0x72 / 255.0};
constexpr Rgb kDr{0x06 / 255.0, 0x29 / 255.0, 0x48 / 255.0};

// Extra space between the lines of the badge's text blocks, and of the
// placeholder text (measured and drawn alike).
constexpr double kTextBlockSpacing = 14;
constexpr double kPlaceholderSpacing = 4;

// Halves are cut toward zero.
double cut(double v) { return std::trunc(v); }

void set_colour(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Fills the pixels from (x0, y0) to (x1, y1), both corners included.
void fill_rect(cairo_t* cr, int x0, int y0, int x1, int y1, const Rgb& c) {
    set_colour(cr, c);
    // Adding 1 makes both corners inclusive, so fill_rect(cr, 8, 8, 530, 846) covers 523 x 839
    // pixels.
    cairo_rectangle(cr, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    cairo_fill(cr);
}

void fill_rounded(cairo_t* cr, int x0, int y0, int x1, int y1, double radius, const Rgb& c) {
    // Right and bottom sit one past the last pixel, as in fill_rect. The four quarter arcs then
    // run from the top-right corner round to the top-left.
    const double left = x0, top = y0, right = x1 + 1, bottom = y1 + 1;
    cairo_new_sub_path(cr);
    cairo_arc(cr, right - radius, top + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, right - radius, bottom - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, left + radius, bottom - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, left + radius, top + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    set_colour(cr, c);
    cairo_fill(cr);
}

// Splits on each newline and keeps empty pieces: "a\nb" gives two lines, "" one empty line, and
// "a\n" gives "a" and an empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// Draws and measures text in one font; the text is made valid UTF-8 first
// (cairo draws nothing for invalid UTF-8).
class Pen {
public:
    Pen(cairo_t* cr, const BadgeFont& font) : cr_(cr), font_(font) {
        // The font is selected before cairo_font_extents, so the cached ascent and descent belong
        // to this Pen's face and size.
        select();
        cairo_font_extents(cr_, &extents_);
    }
    double ascent() const { return extents_.ascent; }
    double descent() const { return extents_.descent; }
    double width(const std::string& text) const {
        // Reselects because the Pens share one cairo_t and another may have set its font since.
        // x_advance is the pen movement, so trailing spaces count.
        select();
        const std::string clean = utf8::sanitize(text);
        cairo_text_extents_t e;
        cairo_text_extents(cr_, clean.c_str(), &e);
        return e.x_advance;
    }
    // Top-left of the text at (x, y).
    void draw(double x, double y, const std::string& text) const {
        select();
        const std::string clean = utf8::sanitize(text);
        cairo_move_to(cr_, x, y + extents_.ascent);
        cairo_show_text(cr_, clean.c_str());
    }
    void draw_lines(double x, double y, const std::string& text, double spacing) const {
        // Lines step by ascent plus spacing, leaving out the descent: with spacing 14 and an
        // ascent of 20, lines start at y, y + 34 and y + 68.
        const double pitch = extents_.ascent + spacing;
        double line_y = y;
        for (const auto& line : lines_of(text)) {
            draw(x, line_y, line);
            line_y += pitch;
        }
    }

private:
    void select() const {
        cairo_set_font_face(cr_, font_.face.get());
        cairo_set_font_size(cr_, font_.size);
    }
    cairo_t* cr_;
    const BadgeFont& font_;
    cairo_font_extents_t extents_{};
};

void draw_qr(cairo_t* cr, const std::string& code) {
    const QrSymbol symbol = encode_qr(card_code_digits(code));
    const int side = symbol.modules * Badge::kModulePixels;
    // The same origin serves for x and y, so the code is centred across and sits that far below
    // the top. For example, 25 modules make 425 pixels, and (540 - 425) / 2 = 57.5 cuts to 57.
    const double origin = cut((Badge::kWidth - side) / 2.0);
    // Whole pixels: the modules are filled as boxes, without antialiasing.
    cairo_save(cr);
    // The save and restore keep this antialias setting and the colour from reaching the later
    // text.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    set_colour(cr, kLi);
    cairo_rectangle(cr, origin, origin, side, side);
    cairo_fill(cr);
    set_colour(cr, kDr);
    // One rectangle per run of dark modules in a row.
    for (int row = 0; row < symbol.modules; ++row) {
        // symbol.dark holds modules x modules bytes, row after row, and nonzero means dark.
        const std::uint8_t* dark = symbol.dark.data() + static_cast<std::size_t>(row) * symbol.modules;
        for (int col = 0; col < symbol.modules;) {
            if (!dark[col]) {
                ++col;
                continue;
            }
            int end = col;
            while (end < symbol.modules && dark[end]) ++end;
            cairo_rectangle(cr, origin + col * Badge::kModulePixels, origin + row * Badge::kModulePixels,
                            (end - col) * Badge::kModulePixels, Badge::kModulePixels);
            col = end;
        }
    }
    cairo_fill(cr);
    cairo_restore(cr);
}

void draw_placeholder(const Pen& title, const std::string& text) {
    const std::vector<std::string> lines = lines_of(text);
    // The block is as wide as its widest line and as tall as the pitches between lines plus one
    // ascent and descent.
    const double pitch = title.ascent() + kPlaceholderSpacing;
    double block_width = 0;
    for (const auto& line : lines) block_width = std::max(block_width, title.width(line));
    const double block_height = (lines.size() - 1) * pitch + title.ascent() + title.descent();
    // Centres the block on (270, 270), which is half of Badge::kWidth and the middle of the light
    // square; each line is then centred within the block width.
    const double x = cut(270 - block_width / 2), y = cut(270 - block_height / 2);
    for (std::size_t i = 0; i < lines.size(); ++i)
        title.draw(x + (block_width - title.width(lines[i])) / 2, y + i * pitch, lines[i]);
}

void paste_photo(cairo_surface_t* image, const std::string& base64, int x, int y, int side) {
    const badge::Surface photo = decode_photo(base64, side);
    draw_scaled(photo.get(), image, x, y, side, side);
}

// What every badge shows whatever its data: the border, the panel and the
// rounded frame of the code square. Drawn once, copied into each badge.
cairo_surface_t* background() {
    // Built on first use. A function-local static is initialised once even across threads, and
    // each badge then copies its pixels.
    static const badge::Surface surface = [] {
        badge::Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, Badge::kWidth, Badge::kHeight));
        badge::Cairo context(cairo_create(image.get()));
        cairo_t* cr = context.get();
        // Dark fill everywhere, then the mid-dark panel, leaving a dark border 8 pixels wide at
        // top and left and 9 pixels at right and bottom.
        fill_rect(cr, 0, 0, Badge::kWidth - 1, Badge::kHeight - 1, kDr);
        fill_rect(cr, 8, 8, 530, 846, kMdr);
        fill_rounded(cr, Badge::kMargin, Badge::kMargin, Badge::kWidth - Badge::kMargin, Badge::kWidth - Badge::kMargin,
                     40, kMdr);
        fill_rounded(cr, 46, 46, 494, 494, 36, kLi);
        cairo_surface_flush(image.get());
        return image;
    }();
    // A failed creation stays in the static surface, so every later call throws this same error.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw BadgeError("Cannot create the badge image");
    return surface.get();
}

}  // namespace

// An absent default photo becomes empty text, so a record without a photo ends up with an empty
// img.
Badge::Badge(const boost::json::value& record, const AppContext& app, FontCache* fonts) : app_(app), fonts_(fonts) {
    brand_name_ = app.config.get("Badge", "name");
    const std::string default_photo =
        app.config.has_option(IniConfig::kDefaultSection, "photo") ? app.config.get(IniConfig::kDefaultSection, "photo") : "";
    data_ = derive_badge_data(record, default_photo);
    if (app.logs.badge.enabled(LogLevel::Debug)) app.logs.badge.debug("Cardholder data: " + describe_badge_data(data_));
}

badge::Surface Badge::_build() const {
    app_.logs.badge.info(std::string("Creating ") + (data_ ? "full" : "placeholder") + " badge image");
    const BadgeFont title_font = BadgeFonts::get_calibri(app_, 50, "Bold", fonts_);
    const BadgeFont text_font = BadgeFonts::get_calibri(app_, 22, std::nullopt, fonts_);
    const BadgeFont bold_font = BadgeFonts::get_calibri(app_, 22, "Bold", fonts_);

    cairo_surface_t* base = background();
    badge::Surface image(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
    // The memcpy below copies whole rows, so both surfaces must have the same stride.
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_stride(image.get()) != cairo_image_surface_get_stride(base))
        throw BadgeError("Cannot create the badge image");
    std::memcpy(cairo_image_surface_get_data(image.get()), cairo_image_surface_get_data(base),
                static_cast<std::size_t>(cairo_image_surface_get_stride(base)) * kHeight);
    // Tells cairo its pixels were written directly, before any drawing on the copy.
    cairo_surface_mark_dirty(image.get());
    badge::Cairo context(cairo_create(image.get()));
    cairo_t* cr = context.get();
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) throw BadgeError("Cannot create the badge image");

    const Pen title(cr, title_font);
    const Pen bold(cr, bold_font);
    const Pen text(cr, text_font);
    if (data_ && !data_->code.empty()) {
        draw_qr(cr, data_->code);
        set_colour(cr, kDr);
        // The code text is centred under the symbol, with its top at 540 - 40 - 35 = 465.
        bold.draw(cut(270 - bold.width(data_->code) / 2), kWidth - kMargin - 35, data_->code);
    } else {
        set_colour(cr, kDr);
        draw_placeholder(title, data_ ? "No card code\nassigned to user" : "Loading\nbadge preview...");
    }
    set_colour(cr, kLi);
    title.draw(cut(270 - title.width(brand_name_) / 2), kWidth - 20, brand_name_);

    if (data_) {
        // The photo square fills the space below the light square and is right-aligned at the
        // margin.
        const int side = kHeight - kWidth - kMargin - 60;  // 216
        const int frame_x = kWidth - side - kMargin;       // 284
        const int frame_y = kWidth + 60;                   // 600
        // Both corners are inclusive, so the light frame is 217 pixels square. The photo goes 10
        // pixels inside it, at (294, 610), 196 pixels on a side.
        fill_rect(cr, frame_x, frame_y, frame_x + side, frame_y + side, kLi);
        cairo_surface_flush(image.get());
        paste_photo(image.get(), data_->img, frame_x + 10, frame_y + 10, side - 20);

        // Any record whose access group name was null fails here, whether it drew the QR code or
        // the placeholder.
        if (!data_->ag) throw BadgeError("The access group has no name");
        set_colour(cr, kLi);
        // Both blocks share one pitch and "\n\n\n". The bold "Access Group:" sits three pitches
        // below 600, with the group name 30 pixels under it, followed by the two validity lines.
        bold.draw_lines(kMargin, 600, data_->name + data_->number + "\n\n\n" + "Access Group:", kTextBlockSpacing);
        text.draw_lines(kMargin, 630, data_->company + "\n\n\n" + *data_->ag + "\n" + data_->valid, kTextBlockSpacing);
    }
    cairo_surface_flush(image.get());
    // Drawing errors stay in the context's status, so this one check catches any step above.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
        throw BadgeError(std::string("Badge drawing failed: ") + cairo_status_to_string(cairo_status(cr)));
    return image;
}

std::string Badge::_getB64IMG(cairo_surface_t* image, std::string_view format) const {
    app_.logs.badge.info("Converting image to base 64 " + std::string(format) + " string");
    if (format != "PNG") throw BadgeError("Unsupported image format " + std::string(format));
    return base64_encode(encode_png(image));
}

std::string Badge::makePNG() const {
    const badge::Surface image = _build();
    return _getB64IMG(image.get(), "PNG");
}

std::string Badge::_getB64PDF() const {
    // Each call renders the badge again, then places it on an ID-1 page.
    const badge::Surface image = _build();
    app_.logs.badge.info("Converting badge image to base 64 PDF file");
    return base64_encode(encode_pdf(image.get(), kPdfWidth, kPdfHeight, kPdfScale, -1, -1));
}

}  // namespace krl
