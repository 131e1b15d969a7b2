#include "net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "pieces.h"

namespace zelktool {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

using AddrInfo = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Resolves host and service; the list is freed on every path.
AddrInfo Resolve(const std::string& host, const std::string& service, const addrinfo& hints, int& rc) {
    addrinfo* res = nullptr;
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    return AddrInfo(rc == 0 ? res : nullptr, &::freeaddrinfo);
}

// The system's largest listen backlog: a burst of connections waits there
// instead of being reset by the kernel.
int SystemBacklog() {
    int n = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%d", &n) != 1) n = 0;
        std::fclose(f);
    }
    return n > 0 ? n : SOMAXCONN;
}

// Writes are gathered into runs of this size: fewer system calls than one
// per 4096-byte piece.
constexpr size_t kGather = 256 * 1024;

// After the peer's close has arrived: whether it came in order after our
// own end was taken. A peer that closed before our last bytes reached it
// sends a reset when they do; its close then does not acknowledge ours, so
// the socket lingers until the reset (or the acknowledgement) comes. Gives
// the reason delivery is not confirmed, or "" when it is.
std::string CheckOrderlyClose(int fd, double deadline) {
    for (;;) {
        tcp_info ti{};
        socklen_t len = sizeof ti;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state == TCP_CLOSE) break;
        double left = deadline - MonotonicSeconds();
        if (left <= 0) return "the peer closed the connection without taking its end (--wait): delivery not confirmed";
        pollfd pfd{fd, 0, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min(left, 0.05) * 1000) + 1);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        return std::string("the peer closed the connection before it read everything (") + std::strerror(err) + ")";
    return "";
}

}  // namespace

void ResetAndClose(int fd) {
    if (fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

UniqueFd OpenListener(const std::string& bind, uint16_t port, uint16_t& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    std::string service = std::to_string(port);
    int rc = 0;
    AddrInfo res = Resolve(bind, service, hints, rc);
    if (!res) throw UsageError("cannot use the address " + bind + ": " + ::gai_strerror(rc));
    UniqueFd fd(::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0));
    if (!fd) throw std::runtime_error(Errno("socket"));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), SystemBacklog()) != 0)
        throw std::runtime_error(Errno("cannot listen on " + bind + ":" + service));
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &sl);
    bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

void SendMessages(const SendOptions& opt, const std::vector<Json>& messages,
                  const std::function<void(Json&&)>& onReply) {
    auto colon = opt.target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == opt.target.size())
        throw UsageError("the target must be HOST:PORT, not \"" + opt.target + "\"");
    std::string host = opt.target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string port = opt.target.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int gai = 0;
    AddrInfo res = Resolve(host, port, hints, gai);
    if (!res) throw UsageError("cannot resolve " + opt.target + ": " + ::gai_strerror(gai));
    UniqueFd fd;
    int connectErrno = 0;
    for (addrinfo* a = res.get(); a != nullptr && !fd; a = a->ai_next) {
        UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0));
        if (!s) {
            connectErrno = errno;
            continue;
        }
        int crc;
        do crc = ::connect(s.get(), a->ai_addr, a->ai_addrlen);
        while (crc != 0 && errno == EINTR);
        if (crc == 0)
            fd = std::move(s);
        else
            connectErrno = errno;
    }
    res.reset();
    if (!fd) {
        errno = connectErrno;
        throw std::runtime_error(Errno("cannot connect to " + opt.target));
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    // Messages go out in gathered runs; without this the last short run of
    // each exchange waits for the peer's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // With TLS the session is set up before a byte of a message goes, so
    // that a certificate not accepted is said so plainly.
    std::unique_ptr<TlsSession> tls;
    if (opt.tls) {
        tls = std::make_unique<TlsSession>(opt.tls, fd.get(), host);
        const double until = MonotonicSeconds() + std::max(opt.waitSeconds, 10.0);
        for (;;) {
            ssize_t rc = tls->Handshake();
            if (rc == 1) break;
            if (rc < 0 && errno != EAGAIN) {
                ResetAndClose(fd.Release());
                throw std::runtime_error("cannot set up TLS with " + opt.target + ": " +
                                         (tls->why().empty() ? std::strerror(errno) : tls->why()));
            }
            if (rc == 0) throw std::runtime_error("the peer closed the connection during the TLS handshake");
            double left = until - MonotonicSeconds();
            if (left <= 0) throw std::runtime_error("no TLS handshake with " + opt.target + " in time");
            pollfd pfd{fd.get(), static_cast<short>(tls->wantsWrite() ? POLLOUT : POLLIN), 0};
            ::poll(&pfd, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
        }
    }
    auto recvSome = [&](void* b, size_t n) { return tls ? tls->Read(b, n) : ::recv(fd.get(), b, n, 0); };
    auto sendSome = [&](const void* b, size_t n) {
        return tls ? tls->Write(b, n) : ::send(fd.get(), b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    };

    Receiver replies(opt.key, opt.filesDir);
    replies.SetKeepFailedFiles(opt.keepFailedFiles);
    std::vector<uint8_t> buf(65536);
    bool peerClosed = false;
    bool sentAll = false;
    Progress progress("sent", !opt.quiet);
    // A failure before the peer's orderly close, whatever throws, is sent on
    // as a reset, so that the peer too knows the exchange did not end well.
    struct ResetOnFailure {
        UniqueFd& fd;
        Progress& progress;
        const int unwinding = std::uncaught_exceptions();
        ~ResetOnFailure() {
            if (std::uncaught_exceptions() > unwinding && fd) {
                progress.Clear();
                ResetAndClose(fd.Release());
            }
        }
    } resetOnFailure{fd, progress};
    // Reads what the peer has sent, waiting at most timeoutMs for it or, when
    // wantWrite, for room to write. Returns whether there is room.
    auto pump = [&](bool wantWrite, int timeoutMs) -> bool {
        const bool sessionWrite = tls && tls->wantsWrite();
        pollfd pfd{fd.get(), static_cast<short>((wantWrite || sessionWrite ? POLLOUT : 0) | (peerClosed ? 0 : POLLIN)), 0};
        int rc = tls && tls->Pending() && !peerClosed ? 1 : ::poll(&pfd, 1, timeoutMs);
        if (tls && tls->Pending()) pfd.revents |= POLLIN;
        if (rc < 0 && errno != EINTR) throw std::runtime_error(Errno("poll"));
        if (rc <= 0) return false;
        while (!peerClosed && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recvSome(buf.data(), buf.size());
            if (n > 0) {
                progress.Clear();
                replies.Feed(buf.data(), static_cast<size_t>(n), onReply);
                continue;
            }
            if (n == 0) {
                peerClosed = true;
                replies.Finish();
                break;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == ECONNRESET)
                throw std::runtime_error(sentAll ? "the peer reset the connection: delivery not confirmed"
                                   : "the peer reset the connection before it read everything");
            if (tls && !tls->why().empty()) throw std::runtime_error("the connection failed: " + tls->why());
            throw std::runtime_error(Errno("the connection failed"));
        }
        return (pfd.revents & POLLOUT) != 0;
    };
    auto writeAll = [&](const uint8_t* p, size_t n) {
        while (n > 0) {
            if (peerClosed) throw std::runtime_error("the peer closed the connection before it read everything");
            ssize_t w = sendSome(p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
                progress.Add(static_cast<uint64_t>(w));
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                if (errno == ECONNRESET || errno == EPIPE)
                    throw std::runtime_error("the peer reset the connection before it read everything");
                if (tls && !tls->why().empty()) throw std::runtime_error("send: " + tls->why());
                throw std::runtime_error(Errno("send"));
            }
            pump(true, 1000);
        }
    };
    std::vector<uint8_t> gathered;
    gathered.reserve(kGather);
    ParserPtr p(AllocParser());
    if (!p) throw std::runtime_error("out of memory: no message object");
    for (size_t m = 0; m < messages.size(); ++m) {
        p->Reset(0);
        if (opt.key) p->SetKey(opt.key->data());
        BuildMessage(p.get(), messages[m], "message " + std::to_string(m + 1));
        bool whole = ForEachPiece(p.get(), [&](const uint8_t* piece, size_t len) {
            if (gathered.size() + len > kGather) {
                writeAll(gathered.data(), gathered.size());
                gathered.clear();
            }
            if (len >= kGather)
                writeAll(piece, len);
            else
                gathered.insert(gathered.end(), piece, piece + len);
            return true;
        });
        if (!whole)
            throw InputError("message " + std::to_string(m + 1) + " could not be sent: " +
                             WhyNotSent(p.get(), messages[m]));
    }
    writeAll(gathered.data(), gathered.size());
    progress.Done();
    sentAll = true;
    if (tls) tls->Shutdown();   // the session's end goes before the connection's
    if (::shutdown(fd.get(), SHUT_WR) != 0 && !peerClosed)
        throw std::runtime_error(errno == ENOTCONN ? std::string("the peer reset the connection before it read everything")
                                     : Errno("shutdown"));
    // The peer's orderly close after our last byte says it read them all.
    double deadline = MonotonicSeconds() + opt.waitSeconds;
    while (!peerClosed) {
        double left = deadline - MonotonicSeconds();
        if (left <= 0) break;
        pump(false, static_cast<int>(left * 1000) + 1);
    }
    if (peerClosed) {
        std::string why = CheckOrderlyClose(fd.get(), deadline);
        if (!why.empty()) throw std::runtime_error(why);
    } else if (replies.messages() < messages.size()) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "%g", opt.waitSeconds);
        throw std::runtime_error(std::string("the peer did not close the connection within ") + wait +
                   " s of the last byte (--wait): delivery not confirmed");
    }
}

}  // namespace zelktool
