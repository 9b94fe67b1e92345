#pragma once
// The badge image out: PNG for the browser and a one-page PDF for the mail.
//
// Both carry the same compressed pixels: PNG rows with a filter byte each
// ("up" for a row equal to the one above, which then is all zeros; "sub"
// otherwise, which turns flat colour into zeros), deflated in one pass that
// codes zero runs as copies and everything else as literals with Huffman
// codes made for this image. The badge is flat colour in long runs, so this
// costs a fraction of a general deflate and compresses about as well. The
// PDF embeds that stream as an image with the PNG predictor, so nothing is
// compressed twice.
//
// Failures: BadgeError for an image that is not RGB24.
#include <string>

#include <cairo.h>

namespace krl {

// The zlib stream of the image's filtered RGB rows (PNG's IDAT data).
std::string deflate_image_rows(cairo_surface_t* image);

// 8-bit RGB PNG of an RGB24 cairo image.
std::string encode_png(cairo_surface_t* image);

// A one-page PDF of `width_pt` x `height_pt` points showing the RGB24 image
// scaled by `scale`, its lower-left corner at (`x`, `y`) in scaled units.
std::string encode_pdf(cairo_surface_t* image, double width_pt, double height_pt, double scale, double x, double y);

}  // namespace krl
