/*
 * Maps a GET target to a file path under a directory using string steps only, without touching the
 * file system. lookup_static strips the URL down to its path and splits off the extension. It
 * refuses extensions missing from the table, applies the index and .html defaults, and resolves
 * dot segments lexically. It returns an outcome together with the file path and content type.
 */
#include "server/static_files.hpp"

#include <array>
#include <vector>
#include <utility>

namespace krl {

namespace {

// The empty entry lets extensionless paths pass the check in lookup_static; they are then given
// .html, so this entry's type is never the one lookup_static returns. Lookups scan the table
// linearly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kExtensionsMap{{
    {"", "application/octet-stream"},
    {".manifest", "text/cache-manifest"},
    {".html", "text/html"},
    {".png", "image/png"},
    {".jpg", "image/jpg"},
    {".svg", "image/svg+xml"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".mjs", "application/javascript"},
    {".wasm", "application/wasm"},
    {".json", "application/json"},
    {".xml", "application/xml"},
    {".ico", "image/x-icon"},
}};

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

std::optional<std::string_view> content_type_for(std::string_view extension) {
    for (const auto& [ext, type] : kExtensionsMap)
        if (ext == extension) return type;
    return std::nullopt;
}

std::string url_reference_path(std::string_view ref) {
    // A scheme: letters first, then scheme characters up to the first ":".
    if (const auto colon = ref.find(':'); colon != std::string_view::npos && colon > 0) {
        const std::string_view scheme = ref.substr(0, colon);
        // A colon after a non-letter first character, as in "1a:b", is kept as part of the path.
        bool valid = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
        for (char c : scheme) valid = valid && is_scheme_char(c);
        if (valid) ref.remove_prefix(colon + 1);
    }
    if (ref.substr(0, 2) == "//") {
        const auto end = ref.find_first_of("/?#", 2);
        ref = end == std::string_view::npos ? std::string_view{} : ref.substr(end);
    }
    const auto cut = ref.find_first_of("?#");
    return std::string(ref.substr(0, cut));
}

// Example: "a/b.tar.gz" gives ("a/b.tar", ".gz"); ".bashrc" has only dots before its dot, and in
// "a.d/x" the dot lies before the last segment, so neither has an extension.
std::pair<std::string, std::string> split_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::size_t segment_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < segment_start) return {std::string(path), ""};
    // The segment needs a character other than "." before the dot.
    bool other_before = false;
    for (std::size_t i = segment_start; i < dot; ++i) other_before = other_before || path[i] != '.';
    if (!other_before) return {std::string(path), ""};
    return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

StaticLookup lookup_static(std::string_view target, std::string_view directory) {
    StaticLookup out;
    // Dropping the leading "/" makes the path relative; a target of "/" gives an empty path, which
    // the defaults below turn into "index.html", so the file is "www/index.html".
    out.request_path = url_reference_path(target.empty() ? target : target.substr(1));
    auto [stem, extension] = split_extension(out.request_path);
    out.extension = extension;
    const auto type = content_type_for(extension);
    if (!type) {
        out.outcome = StaticLookup::Outcome::ForbiddenExtension;
        return out;
    }
    if (stem.empty()) stem = "index";
    if (extension.empty()) extension = ".html";
    out.extension = extension;
    out.content_type = std::string(*content_type_for(extension));

    // Resolve "." and ".." lexically; climbing above the directory, or an
    // absolute path (which would replace the directory), is refused.
    const std::string relative = stem + extension;
    if (!relative.empty() && relative[0] == '/') {
        out.outcome = StaticLookup::Outcome::Outside;
        return out;
    }
    std::vector<std::string_view> segments;
    std::string_view rest = relative;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        // Example: "a/../b.html" resolves to "b.html", while "../b.html" and "a/../../b.html"
        // climb out and are refused.
        if (segment == "..") {
            if (segments.empty()) {
                out.outcome = StaticLookup::Outcome::Outside;
                return out;
            }
            segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    if (segments.empty()) {
        out.outcome = StaticLookup::Outcome::Outside;
        return out;
    }
    out.file = std::string(directory);
    for (const auto segment : segments) {
        out.file += '/';
        out.file += segment;
    }
    return out;
}

}  // namespace krl
