#pragma once
// Serialised HTTP/1.0 replies: a head (status line and headers) and a body,
// written back to back before the connection closes.
#include <string>
#include <string_view>

namespace krl {

inline constexpr const char* kServerSoftware = "WexholtKRL/1.0";

struct HttpReply {
    int status = 0;          // 0: nothing is sent, the connection just closes
    std::string head;        // status line and headers, ending in an empty line
    std::string body;
};

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status);
// The standard explanation used in error pages.
std::string_view status_explanation(int status);
// "Wed, 16 Dec 2026 22:08:56 GMT" for now.
std::string http_date_now();

// Head of a reply with Server and Date headers followed by `headers` (each
// "Name: value\r\n"); no Content-Length unless given in `headers`.
std::string reply_head(int status, std::string_view reason, std::string_view headers);

// The refusal page: reason phrase = message, connection close, HTML, length.
HttpReply error_page_reply(int status, std::string_view message);
// A JSON reply with status 200 and the JSON content type ("Content-type").
HttpReply json_ok_reply(std::string body);
// A JSON error body {"errorMessage": ..., "errorCode": status}.
HttpReply json_error_reply(int status, std::string_view message);

}  // namespace krl
