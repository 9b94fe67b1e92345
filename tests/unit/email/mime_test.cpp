// The MIME text of the SMTP provider's mail, read back by our eyes where the
// form is fixed and checked for the line limits where it is not.
#include <gtest/gtest.h>

#include <sstream>

#include "Email/mime.hpp"
#include "utils/base64.hpp"

namespace krl {
namespace {

// A fixed boundary makes the built text fully predictable, so it can be compared byte for byte.
const std::string kBoundary = "===============0123456789012345678==";

MailMessage mail(std::string subject, std::string content) {
    // Two recipients and no attachment, which is how most tests start.
    return MailMessage{{"ann@example.com", "bob@example.org"}, std::move(subject), std::move(content), std::nullopt};
}

// Lines are measured between CRLFs only, so a bare '\n' does not end a line here.
std::size_t longest_line(const std::string& text) {
    std::size_t longest = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        longest = std::max(longest, end - pos);
        // After the last line pos passes size(), which ends the loop.
        pos = end + 2;
    }
    return longest;
}

TEST(Mime, AsciiMailWithAttachmentHasTheFixedForm) {
    MailMessage m = mail("Visitor Pass from Acme", "<strong>Hi Ann, you have been sent a Visitor Pass from Acme.\n");
    m.attachment = MailAttachment{"JVBERi0xLjQK", "card.pdf", "application/pdf"};
    // The final 0 is the time put in the Date header.
    const std::string text = mime::build_message(m, "no-reply@example.com", kBoundary, 0);
    // ASCII content goes out as 7bit with its '\n' turned into CRLF and one more CRLF after it.
    // The attachment is labelled application/octet-stream whatever type was given, and its base64
    // text is copied unchanged.
    EXPECT_EQ(text,
              "Content-Type: multipart/mixed; boundary=\"" + kBoundary + "\"\r\n"
              "MIME-Version: 1.0\r\n"
              "Subject: Visitor Pass from Acme\r\n"
              "From: no-reply@example.com\r\n"
              "To: ann@example.com, bob@example.org\r\n"
              "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
              "\r\n"
              "--" + kBoundary + "\r\n"
              "Content-Type: text/html; charset=\"us-ascii\"\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              "<strong>Hi Ann, you have been sent a Visitor Pass from Acme.\r\n"
              "\r\n"
              "--" + kBoundary + "\r\n"
              "Content-Type: application/octet-stream\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"card.pdf\"\r\n"
              "\r\n"
              "JVBERi0xLjQK\r\n"
              "--" + kBoundary + "--\r\n");
}

TEST(Mime, NonAsciiContentAndSubjectGoOutInUtf8Base64) {
    const std::string content = "<strong>Hi Zoë Łukasiewicz, you have been sent a Visitor Pass from Café.\n";
    const std::string text = mime::build_message(mail("Visitor Pass from Café", content), "no-reply@example.com",
                                                 kBoundary, 0);
    // A non-ASCII subject becomes a single UTF-8 base64 encoded word.
    EXPECT_NE(text.find("Subject: =?utf-8?b?" + base64_encode("Visitor Pass from Café") + "?=\r\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Content-Type: text/html; charset=\"utf-8\"\r\nMIME-Version: 1.0\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" + mime::fold_base64(base64_encode(content))),
              std::string::npos) << text;
    // The finished message contains only ASCII bytes.
    for (unsigned char c : text) ASSERT_LT(c, 0x80);
}

TEST(Mime, EncodedContentMatchesTheReferenceEncodingAtEveryLengthAndLineEnd) {
    // Every remainder of three and every position of the last line break,
    // and lengths around the encoder's batch of 64 lines (3648 bytes).
    std::vector<std::size_t> lengths{3646, 3647, 3648, 3649, 3650, 10000};
    // Lengths 0 to 239 reach every remainder of three and every place the last line break can fall
    // in. The lengths above sit around 3648 bytes, which is 64 lines of 57 input bytes each.
    for (std::size_t n = 0; n < 240; ++n) lengths.push_back(n);
    for (const std::size_t n : lengths) {
        std::string content = "\xc3\xbc";  // not ASCII, so the part is base64
        // Multiplying by 37 modulo 256 mixes every byte value, CR, LF and invalid UTF-8 included,
        // into the content.
        for (std::size_t i = 0; i < n; ++i) content += static_cast<char>(i * 37 % 256);
        const std::string text = mime::build_message(mail("S", content), "no-reply@example.com", kBoundary, 0);
        // The encoded body must equal the reference encoding, followed directly by CRLF and the
        // closing boundary.
        EXPECT_NE(text.find("Content-Transfer-Encoding: base64\r\n\r\n" + mime::fold_base64(base64_encode(content)) +
                            "\r\n--" + kBoundary + "--"),
                  std::string::npos)
            << n;
    }
}

TEST(Mime, LongLinesNeverLeaveUnfolded) {
    // A 900000-character data URI in pure ASCII HTML, a long PDF, a long subject.
    const std::string html = "<img src=\"data:image/png;base64," + std::string(900000, 'A') + "\" />";
    // The subject is a single 1501-character header that has to be folded.
    MailMessage m = mail(std::string(300, 'x') + " " + std::string(1200, 'y'), html);
    // The trailing '\n' of the attachment must be dropped, as the search below expects nothing
    // between the folded data and "\r\n--".
    m.attachment = MailAttachment{std::string(200000, 'Q') + "\n", "card.pdf", "application/pdf"};
    const std::string text = mime::build_message(m, "no-reply@example.com", kBoundary, 0);
    // No line of the message may exceed 78 characters, whichever part is long.
    EXPECT_LE(longest_line(text), 78u);
    // Pure-ASCII HTML with an over-long line is still sent as base64, keeping the us-ascii
    // charset.
    EXPECT_NE(text.find("charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64"),
              std::string::npos);
    EXPECT_NE(text.find(mime::fold_base64(std::string(200000, 'Q')) + "\r\n--"), std::string::npos);
}

TEST(Mime, HeaderValuesCannotInjectHeaders) {
    const std::string line = mime::header_line("Subject", "Hello\r\nBcc: eve@example.com");
    // A CR or LF in a header value forces the encoded form, so the value cannot begin a new header
    // line.
    EXPECT_EQ(line.find("\r\nBcc"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("Subject: =?utf-8?b?", 0), 0u);
}

TEST(Mime, LongAsciiHeaderFoldsAtSpaces) {
    std::string value;
    for (int i = 0; i < 30; ++i) value += "word" + std::to_string(i) + " ";
    value.pop_back();
    const std::string line = mime::header_line("Subject", value);
    // Folding inserts "\r\n" before an existing space, so removing each "\r\n" that precedes a
    // space gives back the exact value.
    EXPECT_LE(longest_line(line), 78u);
    std::string unfolded = line;
    for (auto pos = unfolded.find("\r\n "); pos != std::string::npos; pos = unfolded.find("\r\n "))
        unfolded.erase(pos, 2);
    EXPECT_EQ(unfolded, "Subject: " + value + "\r\n");
}

TEST(Mime, FoldBase64SplitsAt76AndDropsOneFinalLineFeed) {
    // Empty input stays empty.
    EXPECT_EQ(mime::fold_base64(""), "");
    // Exactly 76 characters need no break.
    EXPECT_EQ(mime::fold_base64(std::string(76, 'A')), std::string(76, 'A'));
    // 77 characters plus a final '\n' give 76 characters, CRLF and the last 'A', and the '\n'
    // disappears.
    EXPECT_EQ(mime::fold_base64(std::string(77, 'A') + "\n"), std::string(76, 'A') + "\r\nA");
}

}  // namespace
}  // namespace krl
