// TLS for listen and send, on the non-blocking sockets of their loops
// (OpenSSL). A session reads and writes as recv and send do: bytes, 0 at the
// peer's end, or -1 with errno EAGAIN when it has to wait (wantsWrite()
// says whether for room to write rather than for bytes to read), and -1
// with another errno and a reason otherwise. The handshake happens within
// the first reads and writes.
#ifndef ZELK_TOOL_TLS_H
#define ZELK_TOOL_TLS_H

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zelktool {

class TlsContext {
public:
    // A server's: its certificate chain and key (PEM). Throws UsageError
    // with the reason when they cannot be used.
    static std::shared_ptr<TlsContext> Server(const std::string& certFile, const std::string& keyFile);
    // A client's: the peer's certificate is verified against caFile (PEM),
    // or the system's authorities when caFile is empty, and must name host.
    static std::shared_ptr<TlsContext> Client(const std::string& caFile);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }
    bool server() const { return server_; }

private:
    TlsContext(SSL_CTX* ctx, bool server) : ctx_(ctx), server_(server) {}
    SSL_CTX* ctx_;
    bool server_;
};

class TlsSession {
public:
    // host: the name (or address) the client expects in the certificate.
    TlsSession(std::shared_ptr<TlsContext> ctx, int fd, const std::string& host = "");
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Goes on with the handshake: 1 when it is done, else as Read.
    ssize_t Handshake();
    ssize_t Read(void* buf, size_t n);
    ssize_t Write(const void* buf, size_t n);
    // Sends the end of the session (close_notify), once; best effort.
    void Shutdown();
    // Bytes that arrived and are held inside the session: readable without
    // the socket being ready.
    bool Pending() const;
    bool wantsWrite() const { return wantsWrite_; }
    // The reason of the last failure.
    const std::string& why() const { return why_; }

private:
    ssize_t Result(int rc);
    std::shared_ptr<TlsContext> ctx_;
    SSL* ssl_ = nullptr;
    bool wantsWrite_ = false;
    bool shut_ = false;
    std::string why_;
};

}  // namespace zelktool

#endif
