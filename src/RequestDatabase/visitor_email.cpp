/*
 * Builds and sends the administrators' HTML notice of a visitor request. The constructor reads the
 * Admin emails and host settings, splits the recipients and renders the content at once. send()
 * prints that content, then moves it into a SendGrid or SMTP provider chosen from the
 * configuration. The SMTP provider gets the process's shared mail trust roots when a request store
 * is present.
 */
#include "RequestDatabase/visitor_email.hpp"

#include <iostream>
#include <memory>

#include "Email/sendgrid_provider.hpp"
#include "Email/smtp_provider.hpp"
#include "RequestDatabase/store_shared.hpp"
#include "core/app_context.hpp"
#include "core/ini_config.hpp"
#include "utils/html_text.hpp"

namespace krl {

namespace {

// Null or any other non-text value gives an empty view, which the content then shows as absent.
std::string_view text_or_empty(const boost::json::value& value) {
    if (const auto* text = value.if_string()) return std::string_view(text->data(), text->size());
    return {};
}

// Appends the image element of `base64`, or `missing` when it is empty.
void append_image_part(std::string& out, std::string_view base64, std::string_view alt, std::string_view missing) {
    // Empty base64 gives only the placeholder paragraph, so no image element with an empty source
    // is written.
    if (base64.empty()) {
        out += missing;
        return;
    }
    out += "<img alt=\"";
    out += alt;
    // The base64 text goes in unescaped, and the data URI always declares PNG.
    out += "\" src=\"data:image/png;base64,";
    out += base64;
    out += "\" />";
}

bool sendgrid_configured(const IniConfig& config) {
    if (!config.has_option("Sendgrid", "api_key")) return false;
    // An option holding only spaces or tabs counts as unconfigured, so "  " chooses SMTP.
    return config.get("Sendgrid", "api_key").find_first_not_of(" \t") != std::string::npos;
}

}  // namespace

std::vector<std::string> split_addresses(std::string_view setting) {
    std::vector<std::string> addresses;
    std::size_t start = 0;
    // The `<=` also visits the piece after the last separator. For "a;,b" the pieces are "a", ""
    // and "b"; the empty one is dropped, leaving two. An empty setting makes one pass and yields
    // no addresses.
    while (start <= setting.size()) {
        const std::size_t end = std::min(setting.find_first_of(",;", start), setting.size());
        std::string_view entry = setting.substr(start, end - start);
        const auto first = entry.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos) {
            // This runs only when a non-blank character was found, so find_last_not_of cannot
            // return npos here.
            entry = entry.substr(first, entry.find_last_not_of(" \t\r\n") - first + 1);
            addresses.emplace_back(entry);
        }
        start = end + 1;
    }
    return addresses;
}

std::string visitor_email_content(std::string_view host, std::string_view name, std::string_view company,
                                  std::string_view request_id, std::string_view photo,
                                  std::string_view signature) {
    const std::string indent24(24, ' ');
    const std::string indent28(28, ' ');
    std::string content;
    // Leaves room for escaping to lengthen name and company, plus the fixed markup, so the
    // megabyte of image text is not copied again as the string grows.
    content.reserve(photo.size() + signature.size() + 6 * (name.size() + company.size()) + host.size() +
                    request_id.size() + 512);
    content += "<!DOCTYPE html><html lang='en'> \n";
    content += indent24 + "<p>Visitor request received for " + html_escape(name) + " from " +
               html_escape(company) + ".  \n";
    content += indent28 + "<a href='";
    content += host;
    content += "/admin?rid=";
    content += request_id;
    content += "'>Click here to approve request</a>\n";
    content += indent24 + "</p>\n";
    // The images go straight into the content: a photo is a megabyte.
    content += indent24;
    append_image_part(content, photo, "Visitor Photo", "<p>No Photo Provided</p>");
    content += "\n" + indent24;
    append_image_part(content, signature, "Visitor Signature", "<p>No Signature Provided</p>");
    content += "\n";
    content += indent24 + "</html>";
    return content;
}

VisitorEmail::VisitorEmail(const AppContext& app, const std::string& name, const std::string& company,
                           const std::string& request_id, const boost::json::value& photo,
                           const boost::json::value& signature)
    : VisitorEmail(app, name, company, request_id, photo, signature, std::cout) {}

VisitorEmail::VisitorEmail(const AppContext& app, const std::string& name, const std::string& company,
                           const std::string& request_id, const boost::json::value& photo,
                           const boost::json::value& signature, std::ostream& out)
    : app_(app), out_(out), recipients_(split_addresses(app.config.get("Admin", "emails"))) {
    // Runs after recipients_ is set, so a missing Admin emails setting fails before the host is
    // read.
    content_ = visitor_email_content(app.config.get("Admin", "host"), name, company, request_id,
                                     text_or_empty(photo), text_or_empty(signature));
}

void VisitorEmail::send() {
    // Printed before the provider is made, so the content appears even when the send fails.
    out_ << content_ << '\n' << std::flush;
    // The content (a megabyte with a photo) goes to the provider, not a copy of it.
    std::unique_ptr<MailProvider> provider;
    if (sendgrid_configured(app_.config))
        provider = std::make_unique<SendGridEmailProvider>(app_, recipients_, subject_, std::move(content_));
    else {
        // content_ is moved out here, so a second send() would deliver empty content.
        auto smtp = std::make_unique<GenericSMTPProvider>(app_, recipients_, subject_, std::move(content_));
        // Without a request store, no shared roots are passed to the SMTP provider.
        if (app_.request_store) smtp->share_roots(app_.request_store->mail_trust);
        provider = std::move(smtp);
    }
    provider->send();
}

}  // namespace krl
