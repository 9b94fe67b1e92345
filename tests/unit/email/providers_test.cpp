// The mail providers: their checks at construction and what a real SMTP
// server with STARTTLS and login (and a local mail-send endpoint) receives.
#include <gtest/gtest.h>

#include <memory>

#include "Email/badge_email.hpp"
#include "Email/sendgrid_provider.hpp"
#include "Email/smtp_provider.hpp"
#include "errors/errors.hpp"
#include "mail_rig.hpp"
#include "support/local_http_peer.hpp"
#include "support/smtp_catcher.hpp"
#include "utils/base64.hpp"
#include "utils/json_text.hpp"

namespace krl {
namespace {

using test::MailRig;
using Recipients = std::optional<std::vector<std::string>>;

const std::string kSmtp = "[SMTP]\nserver = smtp.example.com\nport = 587\nusername = me@example.com\npassword = pw\n";

// Only construction runs and nothing is sent. The returned string carries the exception type and
// its text, with ConfigError reduced to its type, and "" means the provider was accepted.
template <class Provider>
std::string failure_of(const std::string& ini, Recipients to, std::optional<std::string> subject,
                       std::optional<std::string> content) {
    MailRig rig(ini);
    try {
        Provider provider(rig.app, std::move(to), std::move(subject), std::move(content));
    } catch (const InvalidInputError& e) {
        return std::string("InvalidInputError ") + e.what();
    } catch (const WrongTypeError& e) {
        return std::string("WrongTypeError ") + e.what();
    } catch (const ConfigError&) {
        return "ConfigError";
    }
    return "";
}

// Each case runs against all three providers. GenericSMTPProvider and BadgeEmail must give the
// same result, while SendGridEmailProvider has its own column.
TEST(MailProviders, ConstructionChecksInOrder) {
    struct Case {
        const char* what;
        std::string ini;
        Recipients to;
        std::optional<std::string> subject, content;
        std::string smtp, sendgrid;
    };
    const Recipients ok = std::vector<std::string>{"a@example.com", "b@example.org"};
    const std::string gmail15 = "[SMTP]\nserver = smtp.gmail.com\nport = 587\nusername = u@gmail.com\npassword = 123456789012345\n";
    const std::string gmail16 = "[SMTP]\nserver = smtp.gmail.com\nport = 587\nusername = u@gmail.com\npassword = 1234567890123456\n";
    // The second case gives an empty subject and content, yet the recipient error wins, so
    // addresses are checked first and the wording differs per provider. The password-length check
    // with the gmail15 settings exists only for SMTP and comes before the subject check there.
    // SendGridEmailProvider does not read [SMTP] at construction, so the last case passes for it.
    const std::vector<Case> cases{
        {"valid", kSmtp, ok, "s", "c", "", ""},
        {"second recipient invalid", kSmtp, Recipients{{"a@example.com", "not-an-address"}}, "", "",
         "InvalidInputError Found invalid Email in recipient list", "InvalidInputError Invalid Email"},
        {"no recipient list", kSmtp, std::nullopt, "s", "c", "WrongTypeError the recipient list is missing",
         "WrongTypeError the recipient list is missing"},
        {"empty subject", kSmtp, ok, "", "c", "WrongTypeError subject must be a string of length > 0",
         "WrongTypeError subject must be a string of length > 0"},
        {"absent content", kSmtp, ok, "s", std::nullopt, "WrongTypeError content must be a string of length > 0",
         "WrongTypeError content must be a string of length > 0"},
        {"gmail with 15-character password", gmail15, ok, "s", "c",
         "InvalidInputError Google App password must be 16 characters", ""},
        {"gmail password tested before subject", gmail15, ok, "", "c",
         "InvalidInputError Google App password must be 16 characters",
         "WrongTypeError subject must be a string of length > 0"},
        {"gmail with 16-character password", gmail16, ok, "s", "c", "", ""},
        {"SMTP settings missing", "[Badge]\nname = x\n", ok, "s", "c", "ConfigError", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of<GenericSMTPProvider>(c.ini, c.to, c.subject, c.content), c.smtp) << c.what;
        EXPECT_EQ(failure_of<BadgeEmail>(c.ini, c.to, c.subject, c.content), c.smtp) << c.what;
        EXPECT_EQ(failure_of<SendGridEmailProvider>(c.ini, c.to, c.subject, c.content), c.sendgrid) << c.what;
    }
}

TEST(MailProviders, AttachmentMustBeBase64WithoutLineBreaks) {
    MailRig rig(kSmtp);
    GenericSMTPProvider provider(rig.app, std::vector<std::string>{"a@example.com"}, "s", "c");
    // One trailing line feed is accepted.
    EXPECT_NO_THROW(provider.attachment("QUJD\n", "card.pdf", "application/pdf"));
    // Rejected with InvalidInputError: an inner line break, a length that is not a multiple of
    // four, '=' before the end, and two trailing line feeds.
    for (const char* bad : {"QUJD\nQUJD", "QUJ", "QU=D", "QUJD\n\n"})
        EXPECT_THROW(provider.attachment(bad, "card.pdf", "application/pdf"), InvalidInputError) << bad;
}

TEST(MailProviders, SenderComesFromTheSettingOrTheUsernameDomain) {
    // Without a sender setting the result is "no-reply@" plus the username's domain.
    EXPECT_EQ(mail_sender(IniConfig::parse(kSmtp)), "no-reply@example.com");
    // An explicit sender setting takes priority.
    EXPECT_EQ(mail_sender(IniConfig::parse(kSmtp + "sender = visitors@site.example\n")), "visitors@site.example");
    // A username without '@' gives no domain, so this throws ConfigError.
    EXPECT_THROW(mail_sender(IniConfig::parse("[SMTP]\nusername = apikey\n")), ConfigError);
}

// --- SMTP against a real server ------------------------------------------

class SmtpProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One catcher with a single login account and one address it refuses is shared by the
        // whole suite. It is deleted in TearDownTestSuite.
        catcher_ = new test::SmtpCatcher({{"mailer@visitors.test", "catcher-pw-0123"}}, {"gone@example.com"});
    }
    static void TearDownTestSuite() {
        delete catcher_;
        catcher_ = nullptr;
    }
    // Clears the mail the catcher has captured, so each test sees only its own messages.
    void SetUp() override { catcher_->clear(); }

    // Returns the MailSendError text, or "" on success. Errors raised during construction are not
    // caught, so they fail the test.
    static std::string send_failure(const std::string& ini, std::vector<std::string> to) {
        MailRig rig(ini);
        GenericSMTPProvider provider(rig.app, std::move(to), "Subject", "<p>content</p>");
        try {
            provider.send();
        } catch (const MailSendError& e) {
            return e.what();
        }
        return "";
    }

    // Being inline static, the pointer needs no definition outside the class.
    static inline test::SmtpCatcher* catcher_ = nullptr;
};

TEST_F(SmtpProviderTest, DeliversOneMessageToAllRecipientsOverStartTls) {
    // smtp_config() supplies settings for the catcher's own server, port and account.
    MailRig rig(catcher_->smtp_config());
    GenericSMTPProvider provider(rig.app, std::vector<std::string>{"ann@example.com", "bob@example.org"},
                                 "Visitor Pass from Åcme", "<strong>Hi Ann.\n");
    // The attachment is 5000 bytes, long enough for its base64 to need several lines.
    const std::string pdf = base64_encode(std::string(5000, '\x7f'));
    provider.attachment(pdf, "card.pdf", "application/pdf");
    provider.send();

    // Delivery is awaited, and the ASSERT ends the test if no mail arrives.
    ASSERT_TRUE(catcher_->wait_for(1));
    const auto mails = catcher_->messages();
    ASSERT_EQ(mails.size(), 1u);
    const auto& m = mails[0];
    // The session switched to TLS, logged in with the account, and used "no-reply@" at the
    // username's domain as the envelope sender.
    EXPECT_TRUE(m.tls);
    EXPECT_EQ(m.login, "mailer@visitors.test");
    EXPECT_EQ(m.mail_from, "no-reply@visitors.test");
    EXPECT_EQ(m.rcpt_tos, (std::vector<std::string>{"ann@example.com", "bob@example.org"}));
    // The encoded non-ASCII subject decodes back to the text given.
    EXPECT_EQ(m.header("Subject"), "Visitor Pass from Åcme");
    EXPECT_EQ(m.header("From"), "no-reply@visitors.test");
    EXPECT_EQ(m.header("To"), "ann@example.com, bob@example.org");
    EXPECT_TRUE(m.parsed.at("defects").as_array().empty()) << m.raw.substr(0, 2000);
    const auto& parts = m.parsed.at("parts").as_array();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].at("content_type"), "text/html");
    EXPECT_EQ(parts[0].at("transfer_encoding"), "7bit");
    // The ASCII HTML part is sent 7bit, and its '\n' arrives as CRLF.
    EXPECT_EQ(base64_decode(std::string(parts[0].at("payload_base64").as_string())), "<strong>Hi Ann.\r\n");
    EXPECT_EQ(parts[1].at("content_type"), "application/octet-stream");
    EXPECT_EQ(parts[1].at("filename"), "card.pdf");
    EXPECT_EQ(parts[1].at("disposition"), "attachment; filename=\"card.pdf\"");
    // The attachment's base64 arrives exactly as given.
    EXPECT_EQ(std::string(parts[1].at("payload_base64").as_string()), pdf);
    EXPECT_LE(parts[1].at("max_line").as_int64(), 77);
}

TEST_F(SmtpProviderTest, RefusedRecipientIsDroppedWhileAnotherIsAccepted) {
    // One refused recipient does not make the send fail while another is accepted.
    EXPECT_EQ(send_failure(catcher_->smtp_config(), {"gone@example.com", "ann@example.com"}), "");
    ASSERT_TRUE(catcher_->wait_for(1));
    const auto mails = catcher_->messages();
    EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"ann@example.com"});
    // The To header is built from the list given, so it still names the refused address.
    EXPECT_EQ(mails[0].header("To"), "gone@example.com, ann@example.com");
}

TEST_F(SmtpProviderTest, FailuresBecomeEmailFail) {
    const test::SmtpAccount wrong{"mailer@visitors.test", "not-the-password"};
    const std::string unreachable =
        "[SMTP]\nserver = 127.0.0.1\nport = " + std::to_string(test::closed_port()) + "\nusername = a@b.example\npassword = x\n";
    const std::string untrusted = "[SMTP]\nserver = 127.0.0.1\nport = " + std::to_string(catcher_->port()) +
                                  "\nusername = mailer@visitors.test\npassword = catcher-pw-0123\n";
    struct Case {
        const char* what;
        std::string ini;
        std::vector<std::string> to;
    } cases[] = {
        {"refused login", catcher_->smtp_config(wrong), {"ann@example.com"}},
        {"every recipient refused", catcher_->smtp_config(), {"gone@example.com"}},
        {"unreachable server", unreachable, {"ann@example.com"}},
        {"certificate of an unknown CA", untrusted, {"ann@example.com"}},
        {"port that is no number", kSmtp + "[X]\n", {"ann@example.com"}},
    };
    // The placeholder is replaced by the catcher's settings with its port digits overwritten by
    // "5x7". The bad port must therefore surface as a send failure, not as an error during
    // construction.
    cases[4].ini = catcher_->smtp_config() + "";
    cases[4].ini.replace(cases[4].ini.find("port = ") + 7, std::to_string(catcher_->port()).size(), "5x7");
    for (const auto& c : cases) {
        const std::string failure = send_failure(c.ini, c.to);
        // Every kind of failure becomes a MailSendError whose text starts with "email fail" and
        // carries some detail after it.
        EXPECT_EQ(failure.rfind("email fail", 0), 0u) << c.what << ": " << failure;
        EXPECT_GT(failure.size(), 10u) << c.what;
    }
    // None of the failed attempts leaves any mail in the catcher.
    EXPECT_TRUE(catcher_->messages().empty());
}

// --- SendGrid against a local endpoint -----------------------------------

TEST(SendGridProvider, PostsTheMailSendRequest) {
    // The peer answers every request with status 202 and an empty body.
    test::LocalHttpPeer peer(test::LocalHttpPeer::answer(202, ""));
    // The sender is taken from [SMTP], while the key and endpoint come from [Sendgrid].
    MailRig rig("[SMTP]\nsender = passes@site.example\n[Sendgrid]\napi_key = SG.key\napi_url = " + peer.url() + "\n");
    SendGridEmailProvider provider(rig.app, std::vector<std::string>{"a@example.com", "b@example.org"}, "Hello",
                                   "<p>Zoë</p>");
    provider.attachment("JVBERi0K", "card.pdf", "application/pdf");
    provider.send();

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request path is added to api_url.
    EXPECT_EQ(requests[0].request_line, "POST /v3/mail/send HTTP/1.1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer SG.key");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // The bodies are compared as parsed JSON, so key order, whitespace and the escaping of
    // non-ASCII text do not matter.
    EXPECT_EQ(parse_json(requests[0].body),
              parse_json(R"({"from": {"email": "passes@site.example"}, "subject": "Hello",
                 "personalizations": [{"to": [{"email": "a@example.com"}, {"email": "b@example.org"}]}],
                 "content": [{"type": "text/html", "value": "<p>Zo\u00eb</p>"}],
                 "attachments": [{"content": "JVBERi0K", "filename": "card.pdf", "type": "application/pdf",
                                  "disposition": "attachment"}]})"));
    // The status is logged at INFO, and the headers at DEBUG, which MailRig switches on.
    EXPECT_NE(rig.log_text.str().find("[INFO:root]\tCompleted with status code: 202"), std::string::npos);
    EXPECT_NE(rig.log_text.str().find("[DEBUG:root]\theaders: "), std::string::npos);
}

TEST(SendGridProvider, RefusalAndUnreachableAreEmailFailMissingKeyIsNot) {
    test::LocalHttpPeer peer(test::LocalHttpPeer::answer(401, R"({"errors": [{"message": "bad key"}]})"));
    const auto send = [](const std::string& ini) {
        MailRig rig("[SMTP]\nsender = passes@site.example\n" + ini);
        SendGridEmailProvider provider(rig.app, std::vector<std::string>{"a@example.com"}, "s", "c");
        provider.send();
    };
    try {
        send("[Sendgrid]\napi_key = k\napi_url = " + peer.url() + "\n");
        ADD_FAILURE() << "refusal passed";
    } catch (const MailSendError& e) {
        // The refusal message is "email fail" joined directly to "HTTP Error 401: " and the
        // response body.
        EXPECT_EQ(std::string(e.what()), R"(email failHTTP Error 401: {"errors": [{"message": "bad key"}]})");
    }
    // A connection refused at a closed port is also a MailSendError.
    EXPECT_THROW(send("[Sendgrid]\napi_key = k\napi_url = http://127.0.0.1:" + std::to_string(test::closed_port()) + "\n"),
                 MailSendError);
    // A missing api_key is a ConfigError, not a MailSendError.
    EXPECT_THROW(send("[Sendgrid]\napi_url = " + peer.url() + "\n"), ConfigError);
}

}  // namespace
}  // namespace krl
