#pragma once
// Image formats at the badge's edges: photos in (stb_image: PNG, JPEG, BMP,
// GIF, TGA, PSD, PNM, HDR), PNG and PDF out.
//
// Failures: InvalidInputError for a photo that is not base64 or declares more
// than kMaxPhotoPixels; BadgeError for data that is no image stb_image reads
// and for encoder failures.
#include <cstdint>
#include <string>
#include <string_view>

#include <cairo.h>

#include "badge/handles.hpp"

namespace krl {

// Photos beyond this many pixels are refused before they are decoded.
inline constexpr std::uint64_t kMaxPhotoPixels = 40'000'000;
// zlib level of the PNG and the PDF's image: the badge is mostly flat colour,
// where level 1 is several times faster than the default and hardly larger.
inline constexpr int kCompressionLevel = 1;

// The photo as an opaque cairo image (transparency dropped).
badge::Surface decode_photo(std::string_view base64);

// 8-bit RGB PNG of an RGB24 cairo image.
std::string encode_png(cairo_surface_t* image);

// A one-page PDF of `width_pt` x `height_pt` points showing the RGB24 image
// scaled by `scale`, its lower-left corner at (`x`, `y`) in scaled units.
std::string encode_pdf(cairo_surface_t* image, double width_pt, double height_pt, double scale, double x, double y);

}  // namespace krl
