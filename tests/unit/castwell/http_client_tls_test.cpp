// The HTTP client over TLS against a loopback server with a throwaway
// certificate: verification is on, and CW10 ca_file adds a trusted CA.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>

#include "Castwell/http_client.hpp"
#include "errors/errors.hpp"
#include "support/local_http_peer.hpp"
#include "support/process.hpp"
#include "support/visitor_server.hpp"
#include "unit/castwell/read_paths.hpp"

namespace krl {
namespace {

using test::LocalHttpPeer;
using test::PeerConnection;

// Deleters let unique_ptr free the OpenSSL objects on every return path, including a throw.
struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};

// Answers one HTTPS request with 200 and a fixed JSON body.
class TlsPeer {
public:
    // ctx_ is declared before peer_, so it is initialised first. This matters because peer_ starts
    // serving in its constructor and serve() uses ctx_.
    explicit TlsPeer(const test::TempDir& dir)
        : ctx_(server_context(dir)), peer_([this](PeerConnection& c, LocalHttpPeer&) { serve(c); }) {}
    std::string url() const { return "https://localhost:" + std::to_string(peer_.port()) + "/api/Token"; }

private:
    // Loads cert.pem and key.pem from the fixture directory and throws if either fails to load.
    static std::unique_ptr<SSL_CTX, SslCtxDeleter> server_context(const test::TempDir& dir) {
        std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), dir.file("cert.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), dir.file("key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the test certificate");
        return ctx;
    }

    // Runs the TLS handshake on the accepted socket and reads until the end of the headers,
    // leaving any request body unread. It then writes one fixed reply and sends close_notify.
    void serve(PeerConnection& c) {
        std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), c.fd());
        if (SSL_accept(ssl.get()) != 1) {
            // Clears this thread's OpenSSL error queue, so the failed handshake leaves nothing
            // behind for later calls.
            ERR_clear_error();  // the client refused our certificate
            return;
        }
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            // A closed connection or a read error ends the exchange without a reply.
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string reply = LocalHttpPeer::reply_text(200, R"({"token": "over-tls"})");
        SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl.get());
    }

    std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
    LocalHttpPeer peer_;
};

// Each test gets a fresh self-signed certificate and key in its own temporary directory.
class HttpClientTls : public ::testing::Test {
protected:
    void SetUp() override { test::make_self_signed(dir.path(), "cert.pem", "key.pem"); }
    // Builds a client with a 2 s idle limit, an optional extra CA file and an optional shared
    // pool.
    HttpClient client(const std::string& ca_file, HttpConnectionPool* pool = nullptr) const {
        return HttpClient(HttpClientOptions{std::chrono::milliseconds(2000), ca_file, pool});
    }
    test::TempDir dir{"krl-tls"};
};

TEST_F(HttpClientTls, UnknownCertificateIsAConnectionFailure) {
    TlsPeer server(dir);
    // With no CA file only the system roots are trusted, so the self-signed certificate is
    // rejected as a connection failure.
    EXPECT_THROW(client("").request("POST", server.url(), "{}"), HttpConnectionError);
}

TEST_F(HttpClientTls, ExtraCaFileIsTrustedBesideTheSystemRoots) {
    TlsPeer server(dir);
    const HttpResponse response = client(dir.file("cert.pem")).request("POST", server.url(), "{}");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"token": "over-tls"})");
}

// The pool keeps the CA bundle and TLS sessions between calls; the checks stay.
TEST_F(HttpClientTls, PooledCallsKeepTheCertificateChecks) {
    // Within each of the two rounds, a trusted call, an untrusted one and a missing CA file share
    // one pool. Reused pool state must not let the untrusted or missing-file calls through.
    TlsPeer server(dir);
    HttpConnectionPool pool;
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        EXPECT_EQ(client(dir.file("cert.pem"), &pool).request("POST", server.url(), "{}").status, 200);
        EXPECT_THROW(client("", &pool).request("POST", server.url(), "{}"), HttpConnectionError);
        // An unreadable CA file is the client's own error, not the server's.
        EXPECT_THROW(client(dir.file("missing.pem"), &pool).request("POST", server.url(), "{}"), HttpClientError);
    }
}

TEST_F(HttpClientTls, ReadsKeepTheCertificateChecks) {
    TlsPeer server(dir);
    HttpConnectionPool pool;
    const BearerAuth auth("t");
    for (const auto& path : test::kReadPaths) {
        SCOPED_TRACE(path.name);
        const HttpClientOptions trusted{std::chrono::milliseconds(2000), dir.file("cert.pem"), &pool};
        EXPECT_EQ(path.get(trusted, server.url(), auth).body, R"({"token": "over-tls"})");
        // Same pool as the trusted read, but without the CA the read must still fail.
        const HttpClientOptions untrusted{std::chrono::milliseconds(2000), "", &pool};
        EXPECT_THROW(path.get(untrusted, server.url(), auth), HttpConnectionError);
    }
}

// HttpConnectionError is caught first, so that a connection failure fails the test instead of
// reaching the general handler.
TEST_F(HttpClientTls, UnreadableCaFileIsAClientFailure) {
    TlsPeer server(dir);
    try {
        client(dir.file("missing.pem")).request("POST", server.url(), "{}");
        FAIL() << "no failure";
    } catch (const HttpConnectionError&) {
        FAIL() << "reported as the server being unreachable";
    } catch (const HttpClientError& e) {
        // The error must name the CA file that could not be read.
        EXPECT_NE(std::string(e.what()).find("missing.pem"), std::string::npos);
    }
}

}  // namespace
}  // namespace krl
