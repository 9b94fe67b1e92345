/*
 * Turns a base64 photo into an opaque cairo RGB24 image, and resamples such images into a
 * rectangle of another image. decode_photo sends JPEG data to libjpeg, which can shrink the image
 * by eighths while it decodes. Other formats, and JPEGs whose colour model is not converted here,
 * go to stb_image. Both paths read the dimensions from the header and refuse anything over
 * kMaxPhotoPixels before any pixels are decoded. draw_scaled builds fixed-point weight tables with
 * axis_taps, filters across into 16-bit rows, then filters down into the target.
 */
#include "badge/image_codec.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <jpeglib.h>
#include <stb/stb_image.h>

#include "badge/badge_error.hpp"
#include "errors/errors.hpp"
#include "utils/base64.hpp"

namespace krl {

namespace {

struct StbiDeleter {
    void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
};

// Widening to 64 bits keeps the product of two 32-bit sizes from overflowing. A zero side is
// refused as well as an oversized area, so this throws in every case decode_photo passes it.
void check_pixel_cap(std::uint64_t width, std::uint64_t height) {
    if (width == 0 || height == 0 || width * height > kMaxPhotoPixels)
        throw InvalidInputError("Photo of " + std::to_string(width) + " x " + std::to_string(height) +
                                " pixels is larger than the limit of " + std::to_string(kMaxPhotoPixels) + " pixels");
}

// ---- JPEG through libjpeg, at a reduced size where that suffices ----------

struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's error_exit, which must not return. It formats the message into JpegErrors and
// jumps back to the setjmp in decode_jpeg. The cast from info->err holds because mgr is the first
// member of JpegErrors.
[[noreturn]] void jpeg_fail(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings (a truncated or slightly damaged file) leave what was decoded.
void jpeg_ignore(j_common_ptr, int) {}

// OtherColours is not an error: decode_photo retries such files with stb_image.
enum class JpegOutcome { Decoded, Failed, TooLarge, OtherColours };

// libjpeg reports errors by longjmp, so everything that must survive one
// lives here, outside the frame that calls setjmp.
struct JpegJob {
    jpeg_decompress_struct info;
    JpegErrors errors;
    // The caller owns this once decode_jpeg returns, on failure too, because a surface may already
    // exist when a later step fails.
    cairo_surface_t* surface = nullptr;
    JDIMENSION width = 0, height = 0;
};

// Sets the error handlers before anything that can fail. It then reads the header, checks the size
// and colour model, picks the scale and decodes row by row into a new surface.
JpegOutcome decode_jpeg(JpegJob* job, const unsigned char* data, unsigned long size, int min_side) {
    job->info.err = jpeg_std_error(&job->errors.mgr);
    job->errors.mgr.error_exit = jpeg_fail;
    job->errors.mgr.emit_message = jpeg_ignore;
    job->errors.message[0] = 0;
    // setjmp returns 0 when first called and 1 when jpeg_fail jumps back. On the jump back, the
    // decompressor is destroyed so no libjpeg memory is left behind.
    if (setjmp(job->errors.jump)) {
        jpeg_destroy_decompress(&job->info);
        return JpegOutcome::Failed;
    }
    jpeg_create_decompress(&job->info);
    jpeg_mem_src(&job->info, data, size);
    jpeg_read_header(&job->info, TRUE);
    job->width = job->info.image_width;
    job->height = job->info.image_height;
    // Checked on the header alone, before any pixel is decoded.
    if (job->width == 0 || job->height == 0 ||
        static_cast<std::uint64_t>(job->width) * job->height > kMaxPhotoPixels) {
        jpeg_destroy_decompress(&job->info);
        return JpegOutcome::TooLarge;
    }
    // libjpeg is asked to convert only these models to the extended RGB output chosen below; other
    // models such as CMYK are left to stb_image.
    if (job->info.jpeg_color_space != JCS_GRAYSCALE && job->info.jpeg_color_space != JCS_YCbCr &&
        job->info.jpeg_color_space != JCS_RGB) {
        jpeg_destroy_decompress(&job->info);
        return JpegOutcome::OtherColours;
    }
    // The smallest of the DCT's eighths that still covers min_side both ways.
    int eighths = 1;
    // Example: 1600 x 1200 with min_side 300 needs at least 2400 per side. One eighth gives 1600
    // and 1200, which is too small; two give 3200 and 2400, so the photo decodes at 400 x 300.
    while (eighths < 8 && (static_cast<std::uint64_t>(job->width) * eighths < static_cast<std::uint64_t>(min_side) * 8 ||
                           static_cast<std::uint64_t>(job->height) * eighths < static_cast<std::uint64_t>(min_side) * 8))
        ++eighths;
    // With no min_side the loop would stop at one eighth, so full size is forced here.
    if (min_side <= 0) eighths = 8;
    job->info.scale_num = static_cast<unsigned>(eighths);
    job->info.scale_denom = 8;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // BGRX bytes read as a little-endian 32-bit word are 0xXXRRGGBB, the layout cairo RGB24
    // expects; the X byte is ignored.
    job->info.out_color_space = JCS_EXT_BGRX;  // cairo's RGB24 in memory
#else
    job->info.out_color_space = JCS_EXT_XRGB;
#endif
    // Sets output_width and output_height from the scale; the surface is then sized from them.
    jpeg_start_decompress(&job->info);
    job->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(job->info.output_width),
                                              static_cast<int>(job->info.output_height));
    if (cairo_surface_status(job->surface) != CAIRO_STATUS_SUCCESS) {
        std::snprintf(job->errors.message, sizeof job->errors.message, "cannot hold the photo");
        jpeg_destroy_decompress(&job->info);
        return JpegOutcome::Failed;
    }
    const int stride = cairo_image_surface_get_stride(job->surface);
    unsigned char* pixels = cairo_image_surface_get_data(job->surface);
    // Each scanline decodes straight into its surface row. Rows are placed by the stride, which
    // may be more than width * 4.
    while (job->info.output_scanline < job->info.output_height) {
        JSAMPROW row = pixels + static_cast<std::ptrdiff_t>(job->info.output_scanline) * stride;
        jpeg_read_scanlines(&job->info, &row, 1);
    }
    jpeg_finish_decompress(&job->info);
    jpeg_destroy_decompress(&job->info);
    // Tells cairo that its pixels were written directly.
    cairo_surface_mark_dirty(job->surface);
    return JpegOutcome::Decoded;
}

bool is_jpeg(const std::string& bytes) { return bytes.size() > 3 && bytes.compare(0, 3, "\xff\xd8\xff") == 0; }

// ---- Scaling ---------------------------------------------------------------

// The source pixels and weights of each target pixel along one axis: the
// average of the source pixels it covers when shrinking, linear
// interpolation between the nearest two when enlarging (edges repeated).
// Weights are in 4096ths and add up to exactly 4096, so flat colour stays flat.
constexpr int kWeightBits = 12;

// For each target pixel: its first source index, how many taps it has, and where its weights begin
// in the shared weights array.
struct Taps {
    std::vector<int> first, count, offset;  // offset: where target i's weights start
    std::vector<std::int32_t> weights;
};

Taps axis_taps(int from, int to) {
    Taps taps;
    const double scale = static_cast<double>(from) / to;
    std::vector<double> w;
    for (int i = 0; i < to; ++i) {
        w.clear();
        int first = 0;
        if (scale > 1) {
            const double lo = i * scale, hi = (i + 1) * scale;
            first = static_cast<int>(std::floor(lo));
            const int end = std::min(from, static_cast<int>(std::ceil(hi)));
            for (int j = first; j < end; ++j) w.push_back((std::min<double>(j + 1, hi) - std::max<double>(j, lo)) / scale);
        } else {
            // Equal sizes come here too, with f 0, so each pixel takes its own source pixel at
            // weight 4096 plus a zero-weight neighbour.
            const double centre = (i + 0.5) * scale - 0.5;
            const int j0 = static_cast<int>(std::floor(centre));
            const double f = centre - j0;
            // Clamping repeats the edge pixels for centres before the first source pixel or past
            // the last.
            const int a = std::clamp(j0, 0, from - 1), b = std::clamp(j0 + 1, 0, from - 1);
            first = a;
            if (a == b) w.push_back(1.0);
            else w.insert(w.end(), {1.0 - f, f});
        }
        taps.first.push_back(first);
        taps.count.push_back(static_cast<int>(w.size()));
        taps.offset.push_back(static_cast<int>(taps.weights.size()));
        std::int32_t sum = 0;
        std::size_t largest = 0;
        for (std::size_t k = 0; k < w.size(); ++k) {
            taps.weights.push_back(static_cast<std::int32_t>(std::lround(w[k] * (1 << kWeightBits))));
            sum += taps.weights.back();
            if (w[k] > w[largest]) largest = k;
        }
        // The rounding drift goes to the largest weight, where it changes the result least, so
        // every target pixel's weights sum to 4096.
        taps.weights[taps.offset.back() + largest] += (1 << kWeightBits) - sum;
    }
    return taps;
}
}  // namespace

badge::Surface decode_photo(std::string_view base64, int min_side) {
    const std::string bytes = base64_decode(base64);
    // stb_image takes the length as an int.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw InvalidInputError("Photo is too large");
    if (is_jpeg(bytes)) {
        JpegJob job;
        const JpegOutcome outcome =
            decode_jpeg(&job, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), min_side);
        // Wrapped at once so the surface is released on every throw below, including a failure
        // after the surface was created.
        badge::Surface surface(job.surface);
        if (outcome == JpegOutcome::Decoded) return surface;
        // A JPEG over the cap always makes check_pixel_cap throw, and the sizes are reported as
        // InvalidInputError.
        if (outcome == JpegOutcome::TooLarge) check_pixel_cap(job.width, job.height);
        if (outcome == JpegOutcome::Failed)
            throw BadgeError(std::string("Photo is no image that can be read: ") + job.errors.message);
        // Other colour models (CMYK) go to the general decoder below.
    }
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    // Reads only the header, so the cap applies before stb allocates any pixels.
    if (!stbi_info_from_memory(data, length, &width, &height, &channels))
        throw BadgeError(std::string("Photo is no image that can be read: ") + stbi_failure_reason());
    // Negative int sizes become 0 and are refused, instead of wrapping to huge unsigned values.
    check_pixel_cap(static_cast<std::uint64_t>(std::max(width, 0)), static_cast<std::uint64_t>(std::max(height, 0)));
    // Asking for 3 channels makes stb convert grey to RGB and drop alpha, giving packed RGB
    // triples.
    std::unique_ptr<stbi_uc, StbiDeleter> pixels(stbi_load_from_memory(data, length, &width, &height, &channels, 3));
    if (!pixels) throw BadgeError(std::string("Photo is no image that can be read: ") + stbi_failure_reason());

    badge::Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw BadgeError("Cannot hold the photo");
    const int stride = cairo_image_surface_get_stride(surface.get());
    unsigned char* out = cairo_image_surface_get_data(surface.get());
    const stbi_uc* in = pixels.get();
    // Each pixel is packed as 0x00RRGGBB in a native 32-bit word, which is cairo's RGB24 on either
    // byte order.
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x, in += 3)
            row[x] = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    }
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

// Two separable passes in fixed point: the weights are in 4096ths, and the intermediate rows keep
// 8 bits below the level.
void draw_scaled(cairo_surface_t* photo, cairo_surface_t* target, int x, int y, int width, int height) {
    const int from_w = cairo_image_surface_get_width(photo), from_h = cairo_image_surface_get_height(photo);
    // The rectangle must lie wholly inside the target, and both images must be non-empty; nothing
    // is clipped.
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > cairo_image_surface_get_width(target) ||
        y + height > cairo_image_surface_get_height(target) || from_w <= 0 || from_h <= 0)
        throw BadgeError("The photo does not fit its place");
    // Flushes any pending cairo drawing before the raw pixel memory is read and written.
    cairo_surface_flush(photo);
    cairo_surface_flush(target);
    const Taps across = axis_taps(from_w, width), down = axis_taps(from_h, height);
    const int from_stride = cairo_image_surface_get_stride(photo);
    const unsigned char* from = cairo_image_surface_get_data(photo);

    // Across first: each source row the target rows need, at the target
    // width, in 256ths of a level.
    const std::size_t row_values = static_cast<std::size_t>(width) * 3;
    // The target rows' taps only move forward. The source rows from the first row's first tap to
    // the end of the last row's taps therefore cover them all, and no other rows are filtered.
    const int first_row = down.first.front();
    const int last_row = down.first.back() + down.count.back();
    std::vector<std::uint16_t> rows(static_cast<std::size_t>(last_row - first_row) * row_values);
    for (int sy = first_row; sy < last_row; ++sy) {
        const auto* in = reinterpret_cast<const std::uint32_t*>(from + static_cast<std::ptrdiff_t>(sy) * from_stride);
        std::uint16_t* out = rows.data() + static_cast<std::size_t>(sy - first_row) * row_values;
        // Each sum is at most 4096 * 255. Shifting by 4 with rounding leaves at most 65280, the
        // level times 256, which fits in 16 bits.
        for (int tx = 0; tx < width; ++tx, out += 3) {
            const std::int32_t* w = across.weights.data() + across.offset[tx];
            const std::uint32_t* p = in + across.first[tx];
            std::uint32_t r = 0, g = 0, b = 0;
            for (int k = 0; k < across.count[tx]; ++k) {
                const auto wk = static_cast<std::uint32_t>(w[k]);
                r += wk * ((p[k] >> 16) & 0xff);
                g += wk * ((p[k] >> 8) & 0xff);
                b += wk * (p[k] & 0xff);
            }
            constexpr int shift = kWeightBits - 8, half = 1 << (shift - 1);
            out[0] = static_cast<std::uint16_t>((r + half) >> shift);
            out[1] = static_cast<std::uint16_t>((g + half) >> shift);
            out[2] = static_cast<std::uint16_t>((b + half) >> shift);
        }
    }
    // Then down, a whole target row at a time.
    std::vector<std::uint32_t> sums(row_values);
    const int to_stride = cairo_image_surface_get_stride(target);
    unsigned char* to = cairo_image_surface_get_data(target);
    for (int ty = 0; ty < height; ++ty) {
        std::fill(sums.begin(), sums.end(), 0u);
        const std::int32_t* w = down.weights.data() + down.offset[ty];
        // The sums reach at most 4096 * 65280, about 2.7e8, which stays within 32 bits.
        for (int k = 0; k < down.count[ty]; ++k) {
            const auto wk = static_cast<std::uint32_t>(w[k]);
            const std::uint16_t* in = rows.data() + static_cast<std::size_t>(down.first[ty] + k - first_row) * row_values;
            std::uint32_t* sum = sums.data();
            for (std::size_t j = 0; j < row_values; ++j) sum[j] += wk * in[j];
        }
        // Shifting by 20 removes both the 12 weight bits and the 8 fraction bits, rounding to
        // nearest; the result is capped at 255.
        constexpr int shift = kWeightBits + 8;
        constexpr std::uint32_t half = 1u << (shift - 1);
        const auto level = [](std::uint32_t v) { return std::min<std::uint32_t>((v + half) >> shift, 255); };
        // Target rows are offset by y + ty and by x pixels, so only the rectangle is written.
        auto* out = reinterpret_cast<std::uint32_t*>(to + static_cast<std::ptrdiff_t>(y + ty) * to_stride) + x;
        for (int tx = 0; tx < width; ++tx)
            out[tx] = (level(sums[3 * tx]) << 16) | (level(sums[3 * tx + 1]) << 8) | level(sums[3 * tx + 2]);
    }
    // Tells cairo that only the written rectangle changed.
    cairo_surface_mark_dirty_rectangle(target, x, y, width, height);
}

}  // namespace krl
