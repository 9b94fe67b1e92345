#include <gtest/gtest.h>

#include "server/static_files.hpp"

using krl::lookup_static;
using Outcome = krl::StaticLookup::Outcome;

TEST(StaticFiles, TargetsMapToFilesOrRefusals) {
    struct Case {
        const char* target;
        Outcome outcome;
        const char* file;
        const char* type;
    };
    // %20 stays encoded. ".hidden" has nothing before its dot, so .html is added. A .. that stays
    // inside the root is resolved.
    const Case cases[] = {
        {"/", Outcome::Serve, "www/index.html", "text/html"},
        {"/about", Outcome::Serve, "www/about.html", "text/html"},
        {"/docs/", Outcome::Serve, "www/docs/.html", "text/html"},
        {"/app.js?v=3#top", Outcome::Serve, "www/app.js", "application/javascript"},
        {"/a%20b.css", Outcome::Serve, "www/a%20b.css", "text/css"},
        {"/images/p.jpg", Outcome::Serve, "www/images/p.jpg", "image/jpg"},
        {"/m.mjs", Outcome::Serve, "www/m.mjs", "application/javascript"},
        {"/favicon.ico", Outcome::Serve, "www/favicon.ico", "image/x-icon"},
        {"/.hidden", Outcome::Serve, "www/.hidden.html", "text/html"},
        {"/dir.v2/readme", Outcome::Serve, "www/dir.v2/readme.html", "text/html"},
        {"/x.PNG", Outcome::ForbiddenExtension, "", ""},
        {"/x.htm", Outcome::ForbiddenExtension, "", ""},
        {"/x.jpeg", Outcome::ForbiddenExtension, "", ""},
        {"/notes.txt", Outcome::ForbiddenExtension, "", ""},
        {"/../secret.html", Outcome::Outside, "", ""},
        {"/a/../../secret.html", Outcome::Outside, "", ""},
        {"//etc/passwd.html", Outcome::Outside, "", ""},
        {"/images/../index.html", Outcome::Serve, "www/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto result = lookup_static(c.target);
        EXPECT_EQ(result.outcome, c.outcome);
        if (c.outcome == Outcome::Serve) {
            EXPECT_EQ(result.file, c.file);
            EXPECT_EQ(result.content_type, c.type);
        }
    }
}

// In "..png", only dots come before the last dot, so nothing splits. "x..png" has x before it, so
// ".png" splits off. The dot in "b.c" is in an earlier segment and is ignored.
TEST(StaticFiles, ExtensionNeedsANonDotCharacterBeforeIt) {
    EXPECT_EQ(krl::split_extension("a/b.c/d"), (std::pair<std::string, std::string>{"a/b.c/d", ""}));
    EXPECT_EQ(krl::split_extension("..png"), (std::pair<std::string, std::string>{"..png", ""}));
    EXPECT_EQ(krl::split_extension("x..png"), (std::pair<std::string, std::string>{"x.", ".png"}));
    EXPECT_EQ(krl::split_extension("dir/a.b.js"), (std::pair<std::string, std::string>{"dir/a.b", ".js"}));
}
