// Caller text in log lines: one record stays one line, and a huge text is cut.
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace krl {
namespace {

TEST(LogText, ControlCharactersAndBadBytesBecomeVisibleEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a\nb\rc\td", R"(a\nb\rc\td)"},
        {"\x1b[2J\x07", R"(\x1b[2J\x07)"},
        {std::string("nul\0!", 5), R"(nul\x00!)"},
        {"del\x7f", R"(del\x7f)"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},   // valid UTF-8 stays readable
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},                          // a real U+FFFD too
        {"bad\xff\xfe", R"(bad\xff\xfe)"},
        {"cut\xe2\x82", R"(cut\xe2\x82)"},                         // a truncated sequence
        {"\xc2\x9b" "31m", R"(\u009b31m)"},                        // C1 control (CSI)
        {"line\xe2\x80\xa8sep", R"(line\u2028sep)"},
        {R"(back\slash)", R"(back\slash)"},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(log_text(raw), expected) << expected;
}

TEST(LogText, LongTextIsCutWithHowMuchWasCut) {
    // With the default limit, 1000 characters still pass unchanged.
    EXPECT_EQ(log_text(std::string(1000, 'x')), std::string(1000, 'x'));
    // Longer text keeps its first 1000 characters, followed by the count of input bytes dropped.
    EXPECT_EQ(log_text(std::string(7 * 1024 * 1024, 'x')),
              std::string(1000, 'x') + "...[cut " + std::to_string(7 * 1024 * 1024 - 1000) + " bytes]");
    // Escapes count as the characters they show; a character is never split.
    EXPECT_EQ(log_text("\n\n\n", 2), R"(\n\n...[cut 1 bytes])");
    // A limit of 3 keeps "ab" plus the whole two-byte character, and only the final 'z' is
    // reported as cut.
    EXPECT_EQ(log_text("ab\xc3\xa9z", 3), "ab\xc3\xa9...[cut 1 bytes]");
}

TEST(LogHandler, ForgedRecordStaysOnTheCallersLine) {
    std::ostringstream out;
    const LogHandler handler(out);
    const Logger log("main.http", handler);
    // Both the message and the trace carry line breaks and text shaped like a record header.
    log.error("Malformed UID x\n> 2026-01-01 00:00:00,000 [INFO:main]\tServer started",
              "Traceback (innermost cause last):\n  E: x\n> 2026-01-01 00:00:00,000 [INFO:main]\tforged");
    const std::string text = out.str();
    std::istringstream lines(text);
    std::string line;
    int records = 0;
    while (std::getline(lines, line)) records += line.rfind("> ", 0) == 0;
    EXPECT_EQ(records, 1) << text;
    EXPECT_NE(text.find(R"(Malformed UID x\n> 2026-01-01 00:00:00,000 [INFO:main]\tServer started)"),
              std::string::npos);
    // Each line of the second argument is written on its own line, indented by two spaces, so a
    // forged "> " never begins a line. A tab inside it is still escaped.
    EXPECT_NE(text.find("\n  > 2026-01-01 00:00:00,000 [INFO:main]\\tforged\n"), std::string::npos) << text;
}

TEST(LogHandler, WholeMessageIsBounded) {
    std::ostringstream out;
    const LogHandler handler(out);
    Logger("root", handler).info(std::string(1 << 20, 'y'));
    // The whole record, prefix included, must stay within kLogMessageLimit plus a small allowance,
    // and it carries the cut marker.
    EXPECT_LT(out.str().size(), kLogMessageLimit + 200);
    EXPECT_NE(out.str().find("...[cut "), std::string::npos);
}

}  // namespace
}  // namespace krl
