/*
 * Each deleter passes its C library's release function to std::unique_ptr, so every alias below
 * owns one handle, cannot be copied, and releases it when it leaves scope or is reset.
 */
#pragma once
// RAII owners for the C handles of the badge renderer (cairo, FreeType,
// libqrencode, libspng, stb_image).
#include <cstdlib>
#include <memory>

#include <cairo.h>
#include <qrencode.h>
#include <spng.h>

namespace krl::badge {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const noexcept { cairo_destroy(c); }
};
// cairo font faces are reference counted, so this drops one reference and does not free a face
// that others still hold.
struct FontFaceDeleter {
    void operator()(cairo_font_face_t* f) const noexcept { cairo_font_face_destroy(f); }
};
struct QrInputDeleter {
    void operator()(QRinput* q) const noexcept { QRinput_free(q); }
};
struct QrCodeDeleter {
    void operator()(QRcode* q) const noexcept { QRcode_free(q); }
};
struct SpngDeleter {
    void operator()(spng_ctx* c) const noexcept { spng_ctx_free(c); }
};
// Only for memory from malloc, calloc or realloc, which is what MallocBuffer holds.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;
using FontFace = std::unique_ptr<cairo_font_face_t, FontFaceDeleter>;
using QrInput = std::unique_ptr<QRinput, QrInputDeleter>;
using QrCode = std::unique_ptr<QRcode, QrCodeDeleter>;
using Spng = std::unique_ptr<spng_ctx, SpngDeleter>;
using MallocBuffer = std::unique_ptr<unsigned char, FreeDeleter>;

}  // namespace krl::badge
