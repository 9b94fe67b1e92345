#pragma once
// MailTrust: the roots an SMTP submission verifies the mail server against,
// the system's CA bundle plus the optional SMTP ca_file, parsed once and
// shared by every submission. Parsing the system bundle (about 150
// certificates) costs tens of milliseconds, which a submission would
// otherwise pay each time. The store is parsed again when either file
// changes (modification time, size or inode), so a renewed CA takes effect
// without a restart.
//
// Thread-safe: the returned store is shared by concurrent submissions
// (OpenSSL allows one X509_STORE in many SSL_CTX objects).
//
// Failures: MailSendError when the extra CA file cannot be read or holds no
// certificate. A missing system bundle leaves only the extra CA.
#include <memory>
#include <mutex>
#include <string>

#include <openssl/x509_vfy.h>

namespace krl {

inline constexpr const char* kMailSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct X509StoreDeleter {
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using X509StorePtr = std::shared_ptr<X509_STORE>;

class MailTrust {
public:
    explicit MailTrust(std::string system_bundle = kMailSystemCaBundle) : system_bundle_(std::move(system_bundle)) {}

    // The roots for a submission that trusts `ca_file` besides the system's
    // (empty: the system's alone).
    X509StorePtr roots(const std::string& ca_file);

    // A store made now, shared with no one (what a submission without a
    // MailTrust uses).
    static X509StorePtr load(const std::string& system_bundle, const std::string& ca_file);

private:
    struct Stamp {
        long long mtime_ns = -1, size = -1, inode = -1;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp stamp_of(const std::string& path);

    std::string system_bundle_;
    std::mutex mutex_;
    std::string ca_file_;
    Stamp system_stamp_, ca_stamp_;
    X509StorePtr store_;
};

}  // namespace krl
