#pragma once
// Photos in: JPEG through libjpeg (decoded at a reduced size when the photo
// is larger than its place on the badge), the other formats (PNG, BMP, GIF,
// TGA, PSD, PNM, HDR, and JPEG in CMYK) through stb_image; and scaled to
// their place. The encoders are in image_writer.hpp.
//
// Failures: InvalidInputError for a photo that is not base64 or declares more
// than kMaxPhotoPixels; BadgeError for data that is no image that can be read.
#include <cstdint>
#include <string>
#include <string_view>

#include <cairo.h>

#include "badge/handles.hpp"

namespace krl {

// Photos beyond this many pixels are refused before they are decoded.
inline constexpr std::uint64_t kMaxPhotoPixels = 40'000'000;
// The photo as an opaque cairo image (transparency dropped). With
// `min_side`, a JPEG is decoded at the smallest eighth of its size that is
// still at least min_side x min_side (or at full size when smaller).
badge::Surface decode_photo(std::string_view base64, int min_side = 0);

// Draws `photo` stretched over `width` x `height` pixels at (x, y) of the
// RGB24 `target`: each target pixel the average of the photo's pixels it
// covers when shrinking, interpolated between neighbours when enlarging.
void draw_scaled(cairo_surface_t* photo, cairo_surface_t* target, int x, int y, int width, int height);

}  // namespace krl
