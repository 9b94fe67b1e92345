// Fuzz target: photo decoding. Any bytes (sent as the base64 photo text) are
// either decoded into an image within the pixel cap (at full size, and at the
// reduced size a badge asks for, then scaled to the badge's square) or
// refused as bad input or as no readable image; nothing else may happen.
#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "badge/badge_error.hpp"
#include "badge/image_codec.hpp"
#include "errors/errors.hpp"
#include "utils/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = krl::base64_encode(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        const auto photo = krl::decode_photo(text);
        const auto pixels = static_cast<std::uint64_t>(cairo_image_surface_get_width(photo.get())) *
                            static_cast<std::uint64_t>(cairo_image_surface_get_height(photo.get()));
        if (pixels == 0 || pixels > krl::kMaxPhotoPixels) std::abort();
        // As a badge uses it: decoded for a 196-pixel square and scaled into it.
        const auto reduced = krl::decode_photo(text, 196);
        const krl::badge::Surface square(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 196, 196));
        krl::draw_scaled(reduced.get(), square.get(), 0, 0, 196, 196);
    } catch (const krl::InvalidInputError&) {
    } catch (const krl::BadgeError&) {
    }
    return 0;
}
