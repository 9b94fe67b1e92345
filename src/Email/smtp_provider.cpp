/*
 * Submits one mail over SMTP with libcurl. The constructor reads the SMTP settings and checks the
 * recipients, the Gmail password length and the texts. send() checks the host, port and wait
 * settings and renders the message with mime::build_message. It then gets the trusted roots,
 * either shared through share_roots or loaded for this call, and passes them to OpenSSL through
 * the use_roots hook. The rendered text is streamed to libcurl by read_upload, and setup and
 * transfer failures surface as MailSendError.
 */
#include "Email/smtp_provider.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include <openssl/ssl.h>

#include "utils/curl_handles.hpp"
#include "Email/mail_trust.hpp"
#include "Email/mime.hpp"
#include "core/ini_config.hpp"
#include "errors/errors.hpp"

namespace krl {

namespace {

// libcurl 7.88 spells the option with three L's; 8.2 adds the right spelling.
#if LIBCURL_VERSION_NUM >= 0x080200
constexpr CURLoption kRcptAllowFails = CURLOPT_MAIL_RCPT_ALLOWFAILS;
#else
constexpr CURLoption kRcptAllowFails = CURLOPT_MAIL_RCPT_ALLLOWFAILS;
#endif

// libcurl's TLS set-up hook: the connection verifies against `roots`
// (libcurl itself loads no CA file, see send()).
CURLcode use_roots(CURL* /*handle*/, void* ssl_ctx, void* roots) {
    // SSL_CTX_set1_cert_store takes its own reference, so the store stays valid in the
    // connection's context while send() still holds its pointer.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(roots));
    return CURLE_OK;
}

// A host name or IP address literal: nothing that would change the URL.
bool plain_host(const std::string& host) {
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    });
}

// At most five digits before std::stol, so the conversion cannot overflow. "0", "65536" and "+25"
// are all refused.
bool port_number(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    const long value = std::stol(text);
    return value >= 1 && value <= 65535;
}

// Hands the message to libcurl piece by piece.
struct Upload {
    const std::string& text;
    std::size_t sent = 0;
};

// Copies as much as libcurl's buffer takes. Returning 0 once sent reaches the end tells libcurl
// the message is complete.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* upload = static_cast<Upload*>(data);
    const std::size_t n = std::min(size * count, upload->text.size() - upload->sent);
    std::memcpy(buffer, upload->text.data() + upload->sent, n);
    upload->sent += n;
    return n;
}

void set(CURL* h, CURLoption option, auto value) {
    const CURLcode code = curl_easy_setopt(h, option, value);
    if (code != CURLE_OK) throw MailSendError(std::string("Cannot set up the SMTP submission: ") + curl_easy_strerror(code));
}

}  // namespace

GenericSMTPProvider::GenericSMTPProvider(const AppContext& app, std::optional<std::vector<std::string>> email,
                                         std::optional<std::string> subject, std::optional<std::string> content)
    : MailProviderBase(app, std::move(email), std::move(subject), std::move(content)) {
    const IniConfig& config = app.config;
    password_ = config.get("SMTP", "password");
    username_ = config.get("SMTP", "username");
    server_ = config.get("SMTP", "server");
    port_ = config.get("SMTP", "port");
    if (config.has_option("SMTP", "ca_file")) {
        ca_file_ = config.get("SMTP", "ca_file");
        // A relative ca_file is joined to the default section's path by plain concatenation, so
        // "/etc/app/" and "ca.pem" give "/etc/app/ca.pem".
        if (!ca_file_.empty() && ca_file_.front() != '/' && config.has_option(IniConfig::kDefaultSection, "path"))
            ca_file_ = config.get(IniConfig::kDefaultSection, "path") + ca_file_;
    }
    if (config.has_option("SMTP", "wait_seconds")) wait_seconds_ = config.get("SMTP", "wait_seconds");
    check_recipients("Found invalid Email in recipient list");
    if (server_.find(kGmailSmtpHost) != std::string::npos && password_.size() != kGoogleAppPasswordLength)
        throw InvalidInputError("Google App password must be 16 characters");
    check_texts();
}

void GenericSMTPProvider::send() {
    // Turns a ConfigError from mail_sender into MailSendError, so send() reports every failure as
    // one type.
    const std::string sender = [&] {
        try {
            return mail_sender(app_.config);
        } catch (const ConfigError& e) {
            throw MailSendError(e.what());
        }
    }();
    if (!plain_host(server_)) throw MailSendError("The SMTP server setting is not a host name: " + server_);
    if (!port_number(port_)) throw MailSendError("The SMTP port setting is not a port number: " + port_);
    long wait_seconds = kMailResponseTimeoutMs / 1000;
    if (!wait_seconds_.empty()) {
        // The whole text must parse, so "30s" fails the end check, while "0" and "301" fail the
        // range.
        const auto [end, ec] = std::from_chars(wait_seconds_.data(), wait_seconds_.data() + wait_seconds_.size(), wait_seconds);
        if (ec != std::errc() || end != wait_seconds_.data() + wait_seconds_.size() || wait_seconds < 1 ||
            wait_seconds > kMaxMailWaitSeconds)
            throw MailSendError("The SMTP wait_seconds setting is not a whole number from 1 to " +
                                std::to_string(kMaxMailWaitSeconds) + ": " + wait_seconds_);
    }
    // Each address is sent as "<address>", which an angle bracket or line break in the address
    // would break.
    for (const auto& address : message_.recipients)
        if (address.find_first_of("<>\r\n") != std::string::npos)
            throw MailSendError("A recipient address holds a character SMTP cannot carry");

    const std::string text = mime::build_message(message_, sender, mime::make_boundary(), std::time(nullptr));
    // The system's roots plus the extra CA, parsed once when a MailTrust is shared.
    const X509StorePtr roots = trust_ ? trust_->roots(ca_file_) : MailTrust::load(kMailSystemCaBundle, ca_file_);

    CurlEasy easy(curl_easy_init());
    if (!easy) throw MailSendError("Cannot create an SMTP session");
    CURL* h = easy.get();
    CurlList rcpt;
    for (const auto& address : message_.recipients) {
        curl_slist* grown = curl_slist_append(rcpt.get(), ("<" + address + ">").c_str());
        if (!grown) throw MailSendError("Out of memory for the recipient list");
        rcpt.release();
        rcpt.reset(grown);
    }
    const std::string url = "smtp://" + server_ + ":" + port_;
    const std::string mail_from = "<" + sender + ">";
    char error_text[CURL_ERROR_SIZE] = "";
    Upload upload{text};

    set(h, CURLOPT_ERRORBUFFER, error_text);
    set(h, CURLOPT_URL, url.c_str());
    set(h, CURLOPT_PROTOCOLS_STR, "smtp");
    set(h, CURLOPT_NOSIGNAL, 1L);
    set(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    set(h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(h, CURLOPT_SSL_VERIFYHOST, 2L);
    set(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(h, CURLOPT_SSL_CTX_FUNCTION, use_roots);
    set(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots.get()));
    set(h, CURLOPT_USERNAME, username_.c_str());
    set(h, CURLOPT_PASSWORD, password_.c_str());
    set(h, CURLOPT_MAIL_FROM, mail_from.c_str());
    set(h, CURLOPT_MAIL_RCPT, rcpt.get());
    set(h, kRcptAllowFails, 1L);
    set(h, CURLOPT_UPLOAD, 1L);
    set(h, CURLOPT_READFUNCTION, read_upload);
    set(h, CURLOPT_READDATA, &upload);
    set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    set(h, CURLOPT_CONNECTTIMEOUT_MS, kMailConnectTimeoutMs);
    set(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, wait_seconds);
    set(h, CURLOPT_TIMEOUT_MS, kMailTotalTimeoutMs);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        // Adds the server's reply code unless the text already contains it, so "Login denied" with
        // reply 535 becomes "Login denied (server reply 535)".
        std::string cause = error_text[0] ? error_text : curl_easy_strerror(code);
        long reply = 0;
        if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply) == CURLE_OK && reply > 0 &&
            cause.find(std::to_string(reply)) == std::string::npos)
            cause += " (server reply " + std::to_string(reply) + ")";
        throw MailSendError(cause);
    }
}

}  // namespace krl
