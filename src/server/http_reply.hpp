#pragma once
// Serialised HTTP/1.0 replies: a head (status line and headers) and a body,
// written back to back before the connection closes. Every reply with a
// status carries a Content-Length, so a client can tell a whole body from one
// cut short by a closed connection.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/json_text.hpp"

namespace krl {

inline constexpr const char* kServerSoftware = "WexholtKRL/1.0";

// A JSON reply body written in pieces from the value itself, so a large
// reply costs the value and one piece, not whole copies of its text.
struct JsonReplyBody {
    explicit JsonReplyBody(boost::json::value v) : value(std::move(v)), chunks(value) {}
    JsonReplyBody(const JsonReplyBody&) = delete;
    JsonReplyBody& operator=(const JsonReplyBody&) = delete;

    boost::json::value value;
    JsonTextChunks chunks;  // walks `value`
};

struct HttpReply {
    int status = 0;          // 0: nothing is sent, the connection just closes
    std::string head;        // status line and headers, ending in an empty line
    std::string body;
    std::unique_ptr<JsonReplyBody> json_body;      // when set, the body instead of `body`
    std::shared_ptr<const std::string> file_body;  // when set, the body instead of `body` (a kept file)
    std::shared_ptr<void> hold;                    // kept until the reply is written (a limit's share)

    // The body when it is written in one piece (no json_body).
    std::string_view whole_body() const { return file_body ? std::string_view(*file_body) : std::string_view(body); }
};

// JSON texts up to this size are built whole and sent in the head's write;
// larger ones are written in pieces of this size.
inline constexpr std::size_t kJsonReplyPiece = 64 * 1024;

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status);
// The standard explanation used in error pages.
std::string_view status_explanation(int status);
// "Wed, 16 Dec 2026 22:08:56 GMT" for now (made once a second per thread).
std::string_view http_date_now();

// Head of a reply with Server and Date headers followed by `headers` (each
// "Name: value\r\n"); no Content-Length unless given in `headers`.
std::string reply_head(int status, std::string_view reason, std::string_view headers);

// The refusal page: reason phrase = message, connection close, HTML, length.
HttpReply error_page_reply(int status, std::string_view message);
// A JSON reply with status 200 and the JSON content type ("Content-type")
// whose body is the value's wire text; without a value, an empty body.
HttpReply json_ok_reply(boost::json::value result);
HttpReply json_ok_empty_reply();
// A JSON error body {"errorMessage": ..., "errorCode": status}.
HttpReply json_error_reply(int status, std::string_view message);

}  // namespace krl
