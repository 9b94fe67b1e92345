#include "Email/mail_trust.hpp"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "Email/mail_provider.hpp"

namespace krl {

MailTrust::Stamp MailTrust::stamp_of(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino)};
}

X509StorePtr MailTrust::load(const std::string& system_bundle, const std::string& ca_file) {
    X509StorePtr store(X509_STORE_new(), X509StoreDeleter{});
    if (!store) throw MailSendError("Out of memory for the trusted roots");
    // The system bundle may be missing (a minimal container): then only the extra CA.
    if (!system_bundle.empty() && X509_STORE_load_file(store.get(), system_bundle.c_str()) != 1) ERR_clear_error();
    if (!ca_file.empty() && X509_STORE_load_file(store.get(), ca_file.c_str()) != 1) {
        ERR_clear_error();
        throw MailSendError("Cannot read the CA file " + ca_file);
    }
    return store;
}

X509StorePtr MailTrust::roots(const std::string& ca_file) {
    const Stamp system_now = stamp_of(system_bundle_);
    const Stamp ca_now = stamp_of(ca_file);
    std::lock_guard lock(mutex_);
    if (store_ && ca_file == ca_file_ && system_now == system_stamp_ && ca_now == ca_stamp_) return store_;
    // Parsed under the lock: concurrent first submissions wait for one parse
    // instead of each making its own.
    store_ = load(system_bundle_, ca_file);
    ca_file_ = ca_file;
    system_stamp_ = system_now;
    ca_stamp_ = ca_now;
    return store_;
}

}  // namespace krl
