#pragma once
// The MIME text of a mail as the SMTP provider submits it: multipart/mixed
// with the HTML content and, when given, the attachment. Lines end in CRLF
// and none is longer than 998 characters:
//   - a header value that is not printable ASCII (or would make an over-long
//     line) is written as RFC 2047 encoded words (UTF-8, base64);
//   - the HTML part is 7bit us-ascii when it is pure ASCII with short lines,
//     otherwise base64 (UTF-8 when it is not ASCII), folded at 76;
//   - the attachment's base64 text is folded into lines of 76 characters.
#include <ctime>
#include <string>
#include <string_view>

#include "Email/mail_provider.hpp"

namespace krl::mime {

inline constexpr std::size_t kMaxLine = 998;       // RFC 5321/5322 line limit without CRLF
inline constexpr std::size_t kBase64LineLength = 76;

// `boundary` must not occur in the content (make_boundary's are random).
std::string build_message(const MailMessage& message, const std::string& sender, const std::string& boundary,
                          std::time_t date);
// A random boundary in the usual "===============<digits>==" form.
std::string make_boundary();

// "Name: value" with folding or encoded words as needed, ending in CRLF.
std::string header_line(std::string_view name, std::string_view value);
// Base64 text split into lines of 76 characters joined by CRLF (no final CRLF).
std::string fold_base64(std::string_view base64);
// RFC 5322 date-time in UTC, e.g. "Thu, 17 Dec 2026 04:37:32 +0000".
std::string date_text(std::time_t when);

}  // namespace krl::mime
