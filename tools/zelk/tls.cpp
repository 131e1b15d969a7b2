#include "tls.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdexcept>

#include "util.h"

namespace zelktool {

namespace {

// The reasons OpenSSL queued, oldest first; the queue is emptied.
std::string Errors(const std::string& fallback) {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char b[256];
        ERR_error_string_n(e, b, sizeof b);
        if (!out.empty()) out += "; ";
        out += b;
    }
    return out.empty() ? fallback : out;
}

SSL_CTX* NewContext(bool server) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) throw std::runtime_error("TLS: " + Errors("no context"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The loops write from buffers that move and retry with what is left.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Server(const std::string& certFile, const std::string& keyFile) {
    std::shared_ptr<TlsContext> c(new TlsContext(NewContext(true), true));
    if (SSL_CTX_use_certificate_chain_file(c->ctx_, certFile.c_str()) != 1)
        throw UsageError("--tls-cert " + certFile + " cannot be used: " + Errors("unreadable"));
    if (SSL_CTX_use_PrivateKey_file(c->ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw UsageError("--tls-key " + keyFile + " cannot be used: " + Errors("unreadable"));
    if (SSL_CTX_check_private_key(c->ctx_) != 1)
        throw UsageError("--tls-key " + keyFile + " does not match --tls-cert " + certFile);
    return c;
}

std::shared_ptr<TlsContext> TlsContext::Client(const std::string& caFile) {
    std::shared_ptr<TlsContext> c(new TlsContext(NewContext(false), false));
    int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(c->ctx_)
                            : SSL_CTX_load_verify_locations(c->ctx_, caFile.c_str(), nullptr);
    if (ok != 1) throw UsageError("--tls-ca " + caFile + " cannot be used: " + Errors("unreadable"));
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    return c;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

TlsSession::TlsSession(std::shared_ptr<TlsContext> ctx, int fd, const std::string& host) : ctx_(std::move(ctx)) {
    ssl_ = SSL_new(ctx_->get());
    if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
        SSL_free(ssl_);
        throw std::runtime_error("TLS: " + Errors("no session"));
    }
    if (ctx_->server()) {
        SSL_set_accept_state(ssl_);
        return;
    }
    SSL_set_connect_state(ssl_);
    // The certificate must name the host asked for: its address, or its
    // name (also sent, so that a server of several names picks the right one).
    unsigned char addr[16];
    bool isAddress = ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    int ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl_, host.c_str());
    if (!isAddress) SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (ok != 1) {
        SSL_free(ssl_);
        throw UsageError("TLS: cannot check the certificate against " + host);
    }
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

ssize_t TlsSession::Result(int rc) {
    wantsWrite_ = false;
    if (rc > 0) return rc;
    int saved = errno;
    switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            wantsWrite_ = true;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:   // the peer's close_notify
            return 0;
        case SSL_ERROR_SYSCALL:
            ERR_clear_error();
            if (saved == 0) {
                // The connection ended without the session's end: bytes may
                // be missing, so it is no orderly end.
                why_ = "the connection ended inside the TLS session";
                errno = ECONNRESET;
            } else {
                why_ = std::strerror(saved);
                errno = saved;
            }
            return -1;
        default: {
            long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK)
                why_ = std::string("TLS: the peer's certificate was not accepted: ") +
                       X509_verify_cert_error_string(verify);
            else
                why_ = "TLS: " + Errors("the session failed");
            errno = EPROTO;
            return -1;
        }
    }
}

ssize_t TlsSession::Handshake() {
    ERR_clear_error();
    return Result(SSL_do_handshake(ssl_));
}

ssize_t TlsSession::Read(void* buf, size_t n) {
    ERR_clear_error();
    return Result(SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30))));
}

ssize_t TlsSession::Write(const void* buf, size_t n) {
    ERR_clear_error();
    return Result(SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30))));
}

void TlsSession::Shutdown() {
    if (shut_) return;
    shut_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

bool TlsSession::Pending() const { return SSL_has_pending(ssl_) == 1; }

}  // namespace zelktool
