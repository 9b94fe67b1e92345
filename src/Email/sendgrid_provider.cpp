/*
 * Sends one mail through SendGrid's HTTP mail-send API with libcurl. The constructor only checks
 * the message. send() reads the sender, API key and base URL, builds the JSON body with
 * request_body, and posts it with a bearer header. The on_body and on_header callbacks fill one
 * Answer. send() uses it to tell an oversized answer from other transport errors, to report a
 * non-2xx status with the start of the body, and to log the outcome.
 */
#include "Email/sendgrid_provider.hpp"

#include <boost/json.hpp>

#include "utils/curl_handles.hpp"
#include "core/ini_config.hpp"
#include "core/logging.hpp"
#include "errors/errors.hpp"
#include "utils/json_text.hpp"

namespace krl {

namespace json = boost::json;

namespace {

// Filled by both callbacks through CURLOPT_WRITEDATA and CURLOPT_HEADERDATA during one transfer.
struct Answer {
    std::string body;
    std::string headers;  // "Name: value" lines of the final answer
    bool too_big = false;
};

// Returning 0 instead of n makes libcurl abort with a write error, and too_big lets send() report
// the size instead. The cap is checked before appending, so body never exceeds kMaxSendGridAnswer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t n = size * count;
    if (answer->body.size() + n > kMaxSendGridAnswer) {
        answer->too_big = true;
        return 0;
    }
    answer->body.append(data, n);
    return n;
}

// libcurl calls this once per header line, status lines included, so clearing at each status line
// keeps only the last response's headers. Past the cap, further lines are dropped. Returning the
// full size keeps the transfer going.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) answer->headers.clear();  // a new answer (after 100 Continue)
    else if (!line.empty() && answer->headers.size() < kMaxSendGridAnswer) answer->headers += line + "\n";
    return size * count;
}

void set(CURL* h, CURLoption option, auto value) {
    if (curl_easy_setopt(h, option, value) != CURLE_OK)
        throw std::runtime_error("Cannot set up the mail-send request");
}

// Makes one log line: "A: 1\nB: 2\n" becomes "A: 1 | B: 2", with the trailing newline dropped
// first.
std::string replace_line_breaks(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string out;
    for (char c : text) {
        if (c == '\n') out += " | ";
        else out += c;
    }
    return out;
}

}  // namespace

SendGridEmailProvider::SendGridEmailProvider(const AppContext& app, std::optional<std::vector<std::string>> email,
                                             std::optional<std::string> subject, std::optional<std::string> content)
    : MailProviderBase(app, std::move(email), std::move(subject), std::move(content)) {
    check_recipients("Invalid Email");
    check_texts();
}

std::string SendGridEmailProvider::request_body(const std::string& sender) const {
    json::array to;
    // All recipients share one personalization, so they receive a single mail with every address
    // in its "to" list.
    for (const auto& address : message_.recipients) to.push_back(json::object{{"email", address}});
    json::object body{
        {"from", json::object{{"email", sender}}},
        {"subject", message_.subject},
        {"personalizations", json::array{json::object{{"to", std::move(to)}}}},
        {"content", json::array{json::object{{"type", "text/html"}, {"value", message_.content}}}},
    };
    if (message_.attachment) {
        // Works on a copy so that the message keeps its text while one trailing newline is dropped
        // from the sent content.
        std::string content = message_.attachment->content;
        if (!content.empty() && content.back() == '\n') content.pop_back();
        body["attachments"] = json::array{json::object{{"content", content},
                                                       {"filename", message_.attachment->name},
                                                       {"type", message_.attachment->type},
                                                       {"disposition", "attachment"}}};
    }
    return to_json_text(body);
}

void SendGridEmailProvider::send() {
    const IniConfig& config = app_.config;
    const std::string body = request_body(mail_sender(config));
    const std::string api_key = config.get("Sendgrid", "api_key");
    std::string base = config.has_option("Sendgrid", "api_url") ? config.get("Sendgrid", "api_url") : kSendGridApiUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A CR or LF would split the Authorization header into further header lines.
    if (api_key.find_first_of("\r\n") != std::string::npos)
        throw ConfigError("The Sendgrid api_key setting holds a line break");
    const std::string url = base + "/v3/mail/send";

    CurlEasy easy(curl_easy_init());
    if (!easy) throw std::runtime_error("Cannot create the mail-send client");
    CURL* h = easy.get();
    CurlList headers;
    // curl_slist_append returns the list head, or null and leaves the old list owned by headers.
    // Releasing before reset stops the owner from freeing nodes that grown still links to.
    for (const std::string& line : {"Authorization: Bearer " + api_key, std::string("Content-Type: application/json"),
                                   std::string("Accept: application/json")}) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw std::runtime_error("Out of memory for the mail-send headers");
        headers.release();
        headers.reset(grown);
    }
    Answer answer;
    // libcurl writes a message here only on failure, so an empty first character means the code's
    // generic text must be used.
    char error_text[CURL_ERROR_SIZE] = "";
    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set(h, CURLOPT_HTTPHEADER, headers.get());
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(h, CURLOPT_POSTFIELDS, body.c_str());
    set(h, CURLOPT_WRITEFUNCTION, on_body);
    set(h, CURLOPT_WRITEDATA, &answer);
    set(h, CURLOPT_HEADERFUNCTION, on_header);
    set(h, CURLOPT_HEADERDATA, &answer);
    set(h, CURLOPT_CONNECTTIMEOUT_MS, kMailConnectTimeoutMs);
    set(h, CURLOPT_TIMEOUT_MS, kMailResponseTimeoutMs);
    set(h, CURLOPT_USERAGENT, "visitor-server");

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // too_big is checked first, because the aborted transfer otherwise surfaces only as a
        // plain write error.
        if (answer.too_big) throw MailSendError("The mail-send service's answer is too large");
        throw MailSendError(error_text[0] ? error_text : curl_easy_strerror(code));
    }
    // The status is read only after a completed transfer. The error keeps at most 500 characters
    // of the body.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300)
        throw MailSendError("HTTP Error " + std::to_string(status) + ": " + answer.body.substr(0, 500));

    const Loggers& logs = app_.logs;
    logs.root.info("Completed with status code: " + std::to_string(status));
    logs.root.debug("body: " + answer.body);
    logs.root.debug("headers: " + replace_line_breaks(answer.headers));
}

}  // namespace krl
