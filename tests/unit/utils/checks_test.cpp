/*
 * Table tests of the text validators, where each row gives an input and the expected answer.
 * Separate tests cover the JSON value overloads: is_base64 throws WrongTypeError for a non-string,
 * while is_hex returns false.
 */
#include "utils/checks.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "errors/errors.hpp"

namespace krl {
namespace {

struct Case {
    std::string text;
    bool expected;
};

// Taking a plain function pointer picks the string_view overload out of each overloaded check.
void expect_table(bool (*check)(std::string_view), const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(check(c.text), c.expected) << '"' << c.text << '"';
}

// Text passes as groups of four standard characters, with = only in the last group and at most one
// final line feed. Empty text and a lone line feed pass.
TEST(IsBase64, MatchesGroupsOfFourWithFinalPadding) {
    expect_table(is_base64, {
        {"", true},
        {"QUJD", true},
        {"QUI=", true},
        {"QQ==", true},
        {"ab+/09AZ", true},
        {"QUJD\n", true},          // one final line feed is allowed
        {"\n", true},
        {"QUJD\n\n", false},
        {"QUJD\r\n", false},
        {"QUJ", false},            // not a multiple of four
        {"QQ=", false},
        {"Q===", false},
        {"QQ==QUJD", false},       // padding only in the last group
        {"QU=D", false},
        {"QU-_", false},           // base64url alphabet is not standard
        {"QUJD ", false},
        {"\nQUJD", false},
        {"QUJDQUJD\nQUJD", false},
    });
}

TEST(IsBase64, NonTextValueIsWrongType) {
    EXPECT_TRUE(is_base64(boost::json::value("QUJD")));
    EXPECT_THROW(is_base64(boost::json::value(12)), WrongTypeError);
    EXPECT_THROW(is_base64(boost::json::value(nullptr)), WrongTypeError);
    EXPECT_THROW(is_base64(boost::json::value(boost::json::array{})), WrongTypeError);
}

// Text passes as a base-16 whole number. It may have surrounding whitespace, Unicode spaces
// included, one optional sign, an optional 0x or 0X prefix, and single underscores between digits
// or right after the prefix. "00x1" fails because the prefix is only a single leading 0 and x, and
// a lone UTF-8 lead byte fails.
TEST(IsHex, ReadsLikeABase16WholeNumber) {
    expect_table(is_hex, {
        {"1A2B3C4", true},
        {" 1A2B3C4", true},
        {"\t1a2b \n", true},
        {"0x1a2b3c", true},
        {"0X1A", true},
        {"-0x1f", true},
        {"+ff", true},
        {"0", true},
        {"0x_1f", true},           // underscore right after the prefix
        {"1_2_3", true},
        {"0_1", true},
        {"\xc2\xa0" "ff\xe3\x80\x80", true},  // Unicode spaces around
        {"1A2B3C4G", false},
        {"", false},
        {"   ", false},
        {"0x", false},
        {"0x_", false},
        {"_1", false},
        {"1_", false},
        {"1__2", false},
        {"- 1", false},
        {"--1", false},
        {"1 2", false},
        {"0b101", true},           // b is a hex digit, not a prefix here
        {"00x1", false},
        {"1\xc2", false},
    });
}

TEST(IsHex, NonTextValueIsFalseNotAnError) {
    EXPECT_TRUE(is_hex(boost::json::value("ff")));
    EXPECT_FALSE(is_hex(boost::json::value(255)));
    EXPECT_FALSE(is_hex(boost::json::value(true)));
    EXPECT_FALSE(is_hex(boost::json::value(nullptr)));
}

// The domain needs a dot, no empty labels, no hyphen at a label's start and a final label that is
// not all digits. The local part takes + and ', but no leading or doubled dot and no space.
TEST(IsEmail, LocalPartAtDottedDomain) {
    expect_table(is_email, {
        {"jane.doe@example.com", true},
        {"j+tag@mail.example.co.uk", true},
        {"o'brien@example.org", true},
        {"a@b-c.de", true},
        {"", false},
        {"jane.example.com", false},
        {"@example.com", false},
        {"jane@", false},
        {"jane@localhost", false},
        {"jane@example..com", false},
        {"jane@-example.com", false},
        {"jane@example.com.", false},
        {".jane@example.com", false},
        {"ja..ne@example.com", false},
        {"ja ne@example.com", false},
        {"jane@exa mple.com", false},
        {"jane@example.123", false},
        {"a@b@example.com", false},
    });
}

// Hex digits of either case in hyphen-joined groups of 8-4-4-4-12, with no braces and no digit
// missing or extra.
TEST(IsUuid, EightFourFourFourTwelveHex) {
    expect_table(is_uuid, {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3-a456_426614174000", false},
        {"g23e4567-e89b-12d3-a456-426614174000", false},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"", false},
    });
}

// Only http or https in any case, with a host. Refused: user info, ports outside 1 to 65535, an
// empty port, IPv4 octets above 255, underscores and hyphen-edged labels. Bracketed IPv6 and
// localhost pass.
TEST(IsUrl, AbsoluteHttpOrHttps) {
    expect_table(is_url, {
        {"http://example.com", true},
        {"https://example.com/", true},
        {"HTTPS://Example.COM/api/v1?x=1&y=2", true},
        {"http://localhost:8080", true},
        {"http://127.0.0.1:5000/path", true},
        {"http://[::1]:8443/x", true},
        {"https://cw.example.com:65535/odata#top", true},
        {"ftp://example.com", false},
        {"example.com", false},
        {"/relative/path", false},
        {"http://", false},
        {"http:///path", false},
        {"http://exa mple.com", false},
        {"http://user:pw@example.com", false},
        {"http://example.com:0", false},
        {"http://example.com:65536", false},
        {"http://example.com:", false},
        {"http://-bad-.com", false},
        {"http://999.1.1.1", false},
        {"http://ex_ample.com", false},
        {"", false},
    });
}

}  // namespace
}  // namespace krl
