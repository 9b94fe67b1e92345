/*
 * Builds the wire text of HTTP/1.0 replies: a status line, Server and Date headers, the caller's
 * headers, a closing blank line, and a body. Error pages put the escaped message into the HTML
 * body and a line-break-free copy of it into the reason phrase. JSON replies measure their text
 * first, so Content-Length is known before the body is built whole or handed to JsonReplyBody to
 * be written in pieces.
 */
#include "server/http_reply.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>

#include <boost/json.hpp>

#include "utils/html_text.hpp"
#include "utils/json_text.hpp"

namespace krl {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        // An unknown status gives an empty reason, so reply_head writes a status line such as
        // "HTTP/1.0 418 " with nothing after the space.
        default: return "";
    }
}

std::string_view status_explanation(int status) {
    switch (status) {
        case 400: return "Bad request syntax or unsupported method.";
        case 401: return "No permission to access this resource.";
        case 403: return "Request forbidden; authorization will not help.";
        case 404: return "Nothing matches the given URI.";
        case 408: return "The request did not arrive in time.";
        case 413: return "The request body is larger than the server accepts.";
        case 431: return "The request's header fields are too large.";
        case 500: return "The server failed to fulfil the request.";
        case 501: return "The server does not support this method.";
        case 505: return "The HTTP version of the request is not supported.";
        default: return "";
    }
}

std::string_view http_date_now() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The Date text is cached per thread, so no lock is needed. made_for starts at -1, so the
    // first call always formats; later calls reformat only when the second changes.
    thread_local std::time_t made_for = -1;
    thread_local char text[40];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != made_for) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        // The text is always 29 characters ("Wed, 16 Dec 2026 22:08:56 GMT"), so it fits in 40
        // bytes. A negative snprintf result leaves length 0, which gives an empty Date value.
        const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                                    tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                    tm.tm_sec);
        length = n > 0 ? static_cast<std::size_t>(n) : 0;
        made_for = now;
    }
    // The view points into this thread's buffer and changes once a later second is formatted, so
    // callers copy it at once, as reply_head does.
    return {text, length};
}

std::string reply_head(int status, std::string_view reason, std::string_view headers) {
    char code[12];
    // Twelve bytes hold any int (at most 11 characters), so to_chars cannot fail here and ptr is
    // always the end of the digits.
    const auto code_end = std::to_chars(code, code + sizeof code, status).ptr;
    const std::string_view date = http_date_now();
    std::string head;
    // The 64 bytes cover the fixed text, up to 11 digits of status and the server name, so the
    // head is built with one allocation.
    head.reserve(64 + reason.size() + date.size() + headers.size());
    head += "HTTP/1.0 ";
    head.append(code, code_end);
    head += ' ';
    head += reason;
    head += "\r\nServer: ";
    head += kServerSoftware;
    head += "\r\nDate: ";
    head += date;
    head += "\r\n";
    head += headers;
    // This blank line ends the head, so every entry in `headers` must already end in "\r\n".
    head += "\r\n";
    return head;
}

namespace {

// A reason phrase may not hold line breaks.
std::string header_safe(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace

HttpReply error_page_reply(int status, std::string_view message) {
    HttpReply reply;
    reply.status = status;
    const std::string code = std::to_string(status);
    reply.body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + code + " " +
                 html_escape(message) + "</title></head>\n<body>\n<h1>" + code + " " + html_escape(message) +
                 "</h1>\n<p>Error code: " + code + "</p>\n<p>Message: " + html_escape(message) +
                 "</p>\n<p>Explanation: " + html_escape(status_explanation(status)) + "</p>\n</body>\n</html>\n";
    // The reason phrase is the message with CR and LF replaced by spaces, so a message cannot
    // start new header lines. The body carries the HTML-escaped message.
    reply.head = reply_head(status, header_safe(message),
                            "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
                                std::to_string(reply.body.size()) + "\r\n");
    return reply;
}

HttpReply json_ok_reply(boost::json::value result) {
    HttpReply reply;
    reply.status = 200;
    const std::size_t size = json_text_size(result);
    // Content-Length comes from json_text_size before any text is built.
    reply.head = reply_head(200, "OK", "Content-type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n");
    // For example, a 10 KB text is built into `body` and sent together with the head. A 100 KB
    // text is kept as the value and written 64 KB at a time.
    if (size <= kJsonReplyPiece)
        reply.body = to_json_text(result);
    else
        reply.json_body = std::make_unique<JsonReplyBody>(std::move(result));
    return reply;
}

HttpReply json_ok_empty_reply() {
    HttpReply reply;
    reply.status = 200;
    reply.head = reply_head(200, "OK", "Content-type: application/json\r\nContent-Length: 0\r\n");
    return reply;
}

HttpReply json_error_reply(int status, std::string_view message) {
    boost::json::object error;
    error["errorMessage"] = message;
    error["errorCode"] = status;
    HttpReply reply;
    reply.status = status;
    reply.body = to_json_text(error);
    // Unlike error_page_reply, the reason here is the standard phrase for the status and not the
    // message.
    reply.head = reply_head(status, reason_phrase(status),
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                "\r\n");
    return reply;
}

}  // namespace krl
