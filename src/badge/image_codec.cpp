#include "badge/image_codec.hpp"

#include <cstring>
#include <limits>
#include <vector>

#include <cairo-pdf.h>
#include <zlib.h>
#include <stb/stb_image.h>

#include "badge/badge_error.hpp"
#include "errors/errors.hpp"
#include "utils/base64.hpp"

namespace krl {

namespace {

struct StbiDeleter {
    void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
};

// cairo's RGB24 pixel (native-endian 0x00RRGGBB) rows as packed RGB rows.
std::vector<unsigned char> rgb_rows(cairo_surface_t* image) {
    cairo_surface_flush(image);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    unsigned char* out = rgb.data();
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = row[x];
            *out++ = static_cast<unsigned char>(p >> 16);
            *out++ = static_cast<unsigned char>(p >> 8);
            *out++ = static_cast<unsigned char>(p);
        }
    }
    return rgb;
}

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

badge::Surface decode_photo(std::string_view base64) {
    const std::string bytes = base64_decode(base64);
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw InvalidInputError("Photo is too large");
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels))
        throw BadgeError(std::string("Photo is no image that can be read: ") + stbi_failure_reason());
    if (width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPhotoPixels)
        throw InvalidInputError("Photo of " + std::to_string(width) + " x " + std::to_string(height) +
                                " pixels is larger than the limit of " + std::to_string(kMaxPhotoPixels) + " pixels");
    std::unique_ptr<stbi_uc, StbiDeleter> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 3));
    if (!pixels) throw BadgeError(std::string("Photo is no image that can be read: ") + stbi_failure_reason());

    badge::Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw BadgeError("Cannot hold the photo");
    const int stride = cairo_image_surface_get_stride(surface.get());
    unsigned char* out = cairo_image_surface_get_data(surface.get());
    const stbi_uc* in = pixels.get();
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x, in += 3)
            row[x] = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

std::string encode_png(cairo_surface_t* image) {
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    std::vector<unsigned char> rgb = rgb_rows(image);

    badge::Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw BadgeError("Cannot start the PNG encoder");
    spng_ihdr ihdr{};
    ihdr.width = static_cast<std::uint32_t>(width);
    ihdr.height = static_cast<std::uint32_t>(height);
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (!rc) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, kCompressionLevel);
    // The badge is flat colour in long runs: the "up" filter turns repeated
    // rows into zeros and run-length deflate takes them fast; trying every
    // filter per row (the default) costs more than it saves.
    if (!rc) rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    if (!rc) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
    if (!rc) rc = spng_set_ihdr(ctx.get(), &ihdr);
    if (!rc) rc = spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    if (rc) throw BadgeError(std::string("PNG encoding failed: ") + spng_strerror(rc));
    std::size_t size = 0;
    int error = 0;
    badge::MallocBuffer png(static_cast<unsigned char*>(spng_get_png_buffer(ctx.get(), &size, &error)));
    if (!png || error) throw BadgeError(std::string("PNG encoding failed: ") + spng_strerror(error));
    return std::string(reinterpret_cast<const char*>(png.get()), size);
}

std::string encode_pdf(cairo_surface_t* image, double width_pt, double height_pt, double scale, double x, double y) {
    std::string pdf;
    {
        badge::Surface page(cairo_pdf_surface_create_for_stream(append_bytes, &pdf, width_pt, height_pt));
        badge::Cairo cr(cairo_create(page.get()));
        const int image_height = cairo_image_surface_get_height(image);
        cairo_scale(cr.get(), scale, scale);
        // PDF's y grows upward from the page's bottom, cairo's downward from its top.
        const double top = height_pt / scale - y - image_height;
        cairo_set_source_surface(cr.get(), image, x, top);
        cairo_paint(cr.get());
        cairo_show_page(cr.get());
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
            throw BadgeError(std::string("PDF drawing failed: ") + cairo_status_to_string(cairo_status(cr.get())));
        cr.reset();
        cairo_surface_finish(page.get());
        if (cairo_surface_status(page.get()) != CAIRO_STATUS_SUCCESS)
            throw BadgeError("PDF writing failed: " + std::string(cairo_status_to_string(cairo_surface_status(page.get()))));
    }
    return pdf;
}

}  // namespace krl
