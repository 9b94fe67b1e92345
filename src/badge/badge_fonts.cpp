/*
 * Loads Calibri font faces for the badge through FreeType and cairo and caches them by path. All
 * faces of a FontCache come from one shared FreeTypeLibrary. A FaceOwner, attached to each cairo
 * face as user data, keeps that library alive and frees the FreeType face under the library's
 * mutex when cairo drops it. get_calibri builds the path from font_dir and, without a cache, uses
 * a one-off FontCache.
 */
#include "badge/badge_fonts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "badge/badge_error.hpp"
#include "core/ini_config.hpp"

namespace krl {

// One FreeType library for the faces of a cache. FreeType wants face creation
// and destruction on one library serialised; cairo may drop a face on any
// thread, and after the cache is gone, so each face keeps the library alive.
struct FreeTypeLibrary {
    FT_Library handle = nullptr;
    std::mutex mutex;
    FreeTypeLibrary() {
        if (FT_Init_FreeType(&handle) != 0) throw BadgeError("FreeType cannot be initialised");
    }
    ~FreeTypeLibrary() { FT_Done_FreeType(handle); }
};

namespace {

struct FaceOwner {
    std::shared_ptr<FreeTypeLibrary> library;
    FT_Face face = nullptr;
};

void release_face(void* data) {
    auto* owner = static_cast<FaceOwner*>(data);
    {
        std::lock_guard lock(owner->library->mutex);
        FT_Done_Face(owner->face);
    }
    delete owner;
}

const cairo_user_data_key_t kFaceOwnerKey{};

badge::FontFace load_face(const std::shared_ptr<FreeTypeLibrary>& library, const std::string& path) {
    FT_Face face = nullptr;
    {
        std::lock_guard lock(library->mutex);
        if (FT_New_Face(library->handle, path.c_str(), 0, &face) != 0)
            throw BadgeError("Cannot open the font file " + path);
    }
    auto* owner = new FaceOwner{library, face};
    badge::FontFace cairo_face(cairo_ft_font_face_create_for_ft_face(face, 0));
    if (cairo_font_face_status(cairo_face.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(cairo_face.get(), &kFaceOwnerKey, owner, release_face) != CAIRO_STATUS_SUCCESS) {
        release_face(owner);
        throw BadgeError("Cannot use the font file " + path);
    }
    return cairo_face;
}

}  // namespace

FontCache::FontCache() : library_(std::make_shared<FreeTypeLibrary>()) {}
FontCache::~FontCache() = default;

badge::FontFace FontCache::face(const std::string& path) {
    struct stat info {};
    // The file is checked before locking. Its modification time in nanoseconds and its size decide
    // whether a cached face is still current.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw BadgeError("Cannot open the font file " + path);
    const long long mtime = static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    const long long size = static_cast<long long>(info.st_size);
    std::lock_guard lock(mutex_);
    Entry* entry = nullptr;
    for (auto& e : entries_)
        if (e.path == path) entry = &e;
    // A new path adds an entry; a changed file reloads the face into its existing entry.
    if (!entry || entry->mtime_ns != mtime || entry->size != size) {
        badge::FontFace fresh = load_face(library_, path);
        if (!entry) entry = &entries_.emplace_back();
        entry->path = path;
        entry->mtime_ns = mtime;
        entry->size = size;
        entry->face = std::move(fresh);
    }
    // Returns a new reference, so the caller's face stays usable even after a later call replaces
    // the cached one.
    return badge::FontFace(cairo_font_face_reference(entry->face.get()));
}

std::string BadgeFonts::font_dir(const AppContext& app) {
    std::string dir;
    if (app.config.has_option(IniConfig::kDefaultSection, "path")) {
        dir = app.config.get(IniConfig::kDefaultSection, "path");
    } else {
        char exe[4096];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) dir.assign(exe, static_cast<std::size_t>(n));
        // Keeps the executable's directory with its trailing slash. readlink adds no NUL, hence
        // the explicit length. If readlink fails, dir stays empty and the result is the relative
        // "badgeFonts".
        dir.erase(dir.rfind('/') + 1);
    }
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + "badgeFonts";
}

BadgeFont BadgeFonts::get_calibri(const AppContext& app, double size, const std::optional<std::string>& style,
                                  FontCache* cache) {
    // Any style other than exactly "Bold" picks the regular file.
    const std::string path = font_dir(app) + (style && *style == "Bold" ? "/calibrib.ttf" : "/calibri.ttf");
    if (cache) return BadgeFont{cache->face(path), size};
    // The temporary cache ends here, but the returned face keeps its FreeType library alive
    // through its owner.
    FontCache once;
    return BadgeFont{once.face(path), size};
}

}  // namespace krl
