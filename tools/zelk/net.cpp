#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelktool {

namespace {

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of a buffer on a blocking socket.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Sends the message p holds once more (the echo).
bool Echo(int fd, CParser* p) {
    p->Reset(1);
    bool ok = true;
    for (;;) {
        unsigned char* piece = nullptr;
        int len = 0;
        int step = p->StreamOut(&piece, &len);
        if (step == STEP_ERROR) {
            ok = false;
            break;
        }
        if (len > 0 && !WriteAll(fd, piece, static_cast<size_t>(len))) {
            ok = false;
            break;
        }
        if (step == STEP_DONE) break;
    }
    p->Reset(1);
    return ok;
}

struct Connection {
    int fd;
    std::string peer;
    std::unique_ptr<Receiver> receiver;
};

}  // namespace

int OpenListener(const std::string& bind, uint16_t port, uint16_t& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(bind.c_str(), service.c_str(), &hints, &res); rc != 0)
        throw UsageError("cannot use the address " + bind + ": " + ::gai_strerror(rc));
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(res);
        throw std::runtime_error(Errno("socket"));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
        std::string e = Errno("cannot listen on " + bind + ":" + service);
        ::freeaddrinfo(res);
        ::close(fd);
        throw std::runtime_error(e);
    }
    ::freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    bound = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

size_t Serve(int lfd, const ListenOptions& opt, const std::function<void(Json&&)>& onMessage) {
    std::vector<Connection> conns;
    size_t received = 0;
    size_t failures = 0;
    std::vector<uint8_t> buf(65536);
    Progress progress("received", !opt.quiet);
    auto drop = [&](size_t i) {
        ::close(conns[i].fd);
        conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
    };
    while (!(opt.count && received >= opt.count) && !(opt.stop && opt.stop->load())) {
        std::vector<pollfd> fds;
        fds.push_back({lfd, POLLIN, 0});
        for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
        int rc = ::poll(fds.data(), fds.size(), 100);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(Errno("poll"));
        }
        for (size_t i = conns.size(); i-- > 0;) {
            if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Connection& c = conns[i];
            ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            try {
                if (n <= 0) {
                    c.receiver->Finish();
                    drop(i);
                    continue;
                }
                progress.Add(static_cast<uint64_t>(n));
                c.receiver->Feed(
                    buf.data(), static_cast<size_t>(n),
                    [&](Json&& j) {
                        ++received;
                        progress.Clear();
                        onMessage(std::move(j));
                    },
                    [&](CParser* p) {
                        if (opt.echo && !Echo(c.fd, p))
                            std::fprintf(stderr, "zelk listen: %s: the echo could not be sent\n", c.peer.c_str());
                    });
            } catch (const InputError& e) {
                progress.Done();
                ++failures;
                std::fprintf(stderr, "zelk listen: %s: error at byte %llu: %s; connection closed\n", c.peer.c_str(),
                             static_cast<unsigned long long>(e.offset.value_or(0)), e.what());
                drop(i);
            }
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_storage ss{};
            socklen_t sl = sizeof ss;
            int cfd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
            if (cfd >= 0) {
                char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
                ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), sl, host, sizeof host, serv, sizeof serv,
                              NI_NUMERICHOST | NI_NUMERICSERV);
                conns.push_back({cfd, std::string(host) + ":" + serv,
                                 std::make_unique<Receiver>(opt.key, opt.filesDir)});
            }
        }
    }
    for (auto& c : conns) ::close(c.fd);
    return failures;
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
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
        throw UsageError("cannot resolve " + opt.target + ": " + ::gai_strerror(rc));
    int fd = -1;
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(res);
    if (fd < 0) throw std::runtime_error(Errno("cannot connect to " + opt.target));

    Receiver replies(opt.key, opt.filesDir);
    std::vector<uint8_t> buf(65536);
    bool peerClosed = false;
    Progress progress("sent", !opt.quiet);
    // Reads what the peer has sent, waiting at most timeoutMs.
    auto pump = [&](short events, int timeoutMs) -> short {
        pollfd pfd{fd, static_cast<short>(events | (peerClosed ? 0 : POLLIN)), 0};
        int rc = ::poll(&pfd, 1, timeoutMs);
        if (rc < 0 && errno != EINTR) throw std::runtime_error(Errno("poll"));
        if (rc > 0 && !peerClosed && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n > 0) {
                replies.Feed(buf.data(), static_cast<size_t>(n), onReply);
            } else if (n == 0 || errno != EINTR) {
                peerClosed = true;
                replies.Finish();
            }
        }
        return rc > 0 ? pfd.revents : 0;
    };
    CParser* p = AllocParser();
    try {
        for (size_t m = 0; m < messages.size(); ++m) {
            p->Reset(0);
            if (opt.key) {
                Key k = *opt.key;
                p->SetKey(k.data());
            }
            BuildMessage(p, messages[m], "message " + std::to_string(m + 1));
            for (;;) {
                unsigned char* piece = nullptr;
                int len = 0;
                int step = p->StreamOut(&piece, &len);
                if (step == STEP_ERROR)
                    throw InputError("message " + std::to_string(m + 1) + " could not be streamed out");
                size_t done = 0;
                while (done < static_cast<size_t>(len)) {
                    if (peerClosed) throw std::runtime_error("the peer closed the connection");
                    if (pump(POLLOUT, 1000) & POLLOUT) {
                        ssize_t w = ::send(fd, piece + done, static_cast<size_t>(len) - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                        if (w < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error(Errno("send"));
                        if (w > 0) {
                            done += static_cast<size_t>(w);
                            progress.Add(static_cast<uint64_t>(w));
                        }
                    }
                }
                if (step == STEP_DONE) break;
            }
        }
        progress.Done();
        ::shutdown(fd, SHUT_WR);
        // Replies: until the peer closes, the wait runs out, or as many
        // replies as messages have come.
        double deadline = Now() + opt.waitSeconds;
        while (!peerClosed && replies.messages() < messages.size()) {
            double left = deadline - Now();
            if (left <= 0) break;
            pump(0, static_cast<int>(left * 1000) + 1);
        }
    } catch (...) {
        FreeParser(p);
        ::close(fd);
        throw;
    }
    FreeParser(p);
    ::close(fd);
}

}  // namespace zelktool
