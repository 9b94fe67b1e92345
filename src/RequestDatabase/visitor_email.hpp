#pragma once
// VisitorEmail: the administrators' notice of a new visitor request, with
// the link that opens the request in the front end's admin page, and the
// visitor's photo and signature inline.
//
// Recipients: the Admin emails setting, split at commas and semicolons, blanks
// trimmed, empty entries dropped. Carrier: SendGrid when a Sendgrid api_key is
// configured (present and not blank), SMTP otherwise.
//
// The visitor's name and company are HTML-escaped in the content, so a visitor
// cannot put links or markup into a mail the administrators trust; the request
// id (made by the store) and Admin host (configuration) go in as they are.
//
// Failures: ConfigError when Admin emails or host is missing; the provider's
// own checks and send failures ("email fail..."), unchanged.
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace krl {

struct AppContext;

inline constexpr const char* kVisitorEmailSubject = "Visitor Request Received";

class VisitorEmail {
public:
    // `photo` and `signature`: base64 text, or null / empty text when absent.
    // `out` receives the printed content (standard output).
    VisitorEmail(const AppContext& app, const std::string& name, const std::string& company,
                 const std::string& request_id, const boost::json::value& photo,
                 const boost::json::value& signature);
    VisitorEmail(const AppContext& app, const std::string& name, const std::string& company,
                 const std::string& request_id, const boost::json::value& photo,
                 const boost::json::value& signature, std::ostream& out);

    const std::vector<std::string>& recipients() const { return recipients_; }
    const std::string& subject() const { return subject_; }
    const std::string& content() const { return content_; }

    // Prints the content, then hands the mail to the provider. Once: the
    // content moves to the provider, and content() is empty afterwards.
    void send();

private:
    const AppContext& app_;
    std::ostream& out_;
    std::vector<std::string> recipients_;
    std::string subject_ = kVisitorEmailSubject;
    std::string content_;
};

// The seven content lines joined by line feeds. `photo` / `signature` empty
// means absent. `name` and `company` are escaped here.
std::string visitor_email_content(std::string_view host, std::string_view name, std::string_view company,
                                  std::string_view request_id, std::string_view photo,
                                  std::string_view signature);

// "a@x.org; b@y.org,c@z.org" -> the three addresses.
std::vector<std::string> split_addresses(std::string_view setting);

}  // namespace krl
