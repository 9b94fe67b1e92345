#pragma once
// BadgeFonts: the badge's font loader. get_calibri opens badgeFonts/calibri.ttf
// (regular) or badgeFonts/calibrib.ttf (style "Bold") in the program
// directory at an em size in pixels. Fails with BadgeError when a file is
// missing or no font.
//
// FontCache keeps parsed faces between renders (FreeType parsing and cairo's
// glyph cache are the costly part of a small render). A face is reused only
// while its file keeps the same modification time and size, so a replaced
// font file takes effect at the next render. The badge rows keep one for the
// server's lifetime; without one every call opens the file anew. Thread-safe.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "badge/handles.hpp"
#include "core/app_context.hpp"

namespace krl {

struct FreeTypeLibrary;

class FontCache {
public:
    FontCache();
    ~FontCache();
    FontCache(const FontCache&) = delete;
    FontCache& operator=(const FontCache&) = delete;

    // A new reference to the face of the font file at `path`.
    badge::FontFace face(const std::string& path);

private:
    struct Entry {
        std::string path;
        long long mtime_ns = 0;
        long long size = 0;
        badge::FontFace face;
    };
    std::shared_ptr<FreeTypeLibrary> library_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A loaded font: its face and em size in pixels.
struct BadgeFont {
    badge::FontFace face;
    double size = 14;
};

class BadgeFonts {
public:
    // `style` "Bold" gives the bold face; absent, empty or anything else the regular.
    // `cache`: where parsed faces are kept; null opens the file anew.
    static BadgeFont get_calibri(const AppContext& app, double size = 14,
                                 const std::optional<std::string>& style = std::nullopt, FontCache* cache = nullptr);
    // The font directory: the program directory's badgeFonts/.
    static std::string font_dir(const AppContext& app);
};

}  // namespace krl
