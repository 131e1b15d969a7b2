// The listener of `zelk listen`: one poll loop over non-blocking sockets.
//
// A connection is read only while its replies have room: a peer that sends
// and never reads fills its own queue, is no longer read, and is dropped when
// the queue stays full past the write timeout; nobody else waits for it.
// Bytes read but not yet taken (a reply still being queued, the count
// reached) stay with their connection. Every close that leaves something of
// the peer's untaken is a reset, so the sender hears of it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net.h"
#include "pieces.h"

namespace zelktool {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr double kDrainSeconds = 2;      // after the count: time for peers to end in order
constexpr double kBackoffSeconds = 0.2;  // accepting paused when no descriptor can be had
constexpr int kAcceptsPerRound = 64;
// Replies are gathered: written when this many wait, or when the bytes of a
// read are taken, so that a batch of messages is answered in one write.
constexpr size_t kFlushAt = 64 * 1024;

// A connection owns its socket (reset unless closed in order), its buffers
// and its share of the listener's memory total, which it brings up to date
// itself: at the end of every turn it is given (Turn) and when it closes.
struct Connection {
    // The socket is taken only once everything else is made: when this
    // throws, the caller still holds it and resets it.
    Connection(PeerSocket&& f, std::string name, const ListenOptions& opt, double now, uint64_t& total)
        : peer(std::move(name)), receiver(opt.key, opt.filesDir), lastActive(now), total_(total) {
        receiver.SetMaxMessageSize(opt.maxMessageSize);
        receiver.SetKeepFailedFiles(opt.keepFailedFiles);
        fd = std::move(f);
    }
    ~Connection() { total_ -= counted; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PeerSocket fd;
    std::string peer;
    Receiver receiver;
    std::vector<uint8_t> in;    // read and not yet taken
    size_t inPos = 0;
    std::vector<uint8_t> out;   // replies not yet written
    size_t outPos = 0;
    ParserPtr echo;          // a message being sent back, piece by piece as the queue has room
    uint64_t echoHeld = 0;
    bool eof = false;           // the peer has ended its side
    bool closed = false;
    double lastActive;
    double fullSince = -1;      // when the queue last became full without a byte taken since
    uint64_t counted = 0;       // held() as last added to the server's total; 0 once closed

    size_t pendingIn() const { return in.size() - inPos; }
    size_t pendingOut() const { return out.size() - outPos; }
    uint64_t held() const { return receiver.held() + out.capacity() + in.capacity() + echoHeld; }

    // Walking every connection after every message would cost messages
    // times connections; each one's figure changes only while it has its
    // turn, and is brought up to date then.
    void Recount() {
        uint64_t now = closed ? 0 : held();
        total_ = total_ - counted + now;
        counted = now;
    }
    void Reset() {
        fd.Reset();
        closed = true;
        Recount();
    }
    void CloseInOrder() {
        fd.CloseInOrder();
        closed = true;
        Recount();
    }

    // One turn of the loop on this connection: whatever it does to its
    // buffers is counted when the turn ends.
    struct Turn {
        Connection& c;
        ~Turn() { c.Recount(); }
    };

private:
    uint64_t& total_;
};

std::string Seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%g s", s);
    return b;
}

class Server {
public:
    Server(int lfd, const ListenOptions& opt, const std::function<void(Json&&)>& onMessage,
           const std::function<void()>& afterMessages)
        : lfd_(lfd), opt_(opt), onMessage_(onMessage), afterMessages_(afterMessages), progress_("received", !opt.quiet), buf_(kReadChunk) {}

    size_t Run();

private:
    // Replies waiting for room: nothing more is taken from the peer.
    bool Blocked(const Connection& c) const { return c.echo || c.pendingOut() >= opt_.maxQueue; }
    // Nothing more is read from the peer.
    bool Paused(const Connection& c) const { return Blocked(c) || c.pendingIn() > 0; }
    void Accept();
    void OutOfDescriptors(int err);
    void Read(Connection& c, short revents);
    size_t Take(Connection& c, const uint8_t* data, size_t n);
    void Resume(Connection& c);
    void FillFromEcho(Connection& c);
    void Flush(Connection& c);
    void Maintain(Connection& c);
    bool OverMemory(Connection& c);
    void Note(const Connection& c, const std::string& what);
    void Lost(Connection& c, const std::string& why, bool failure);
    void Refused(Connection& c, const InputError& e);
    void CloseInOrder(Connection& c);
    // Once a round, after the messages it received were handed on.
    void AfterMessages() {
        if (received_ != reported_ && afterMessages_) afterMessages_();
        reported_ = received_;
    }

    int lfd_;
    const ListenOptions& opt_;
    const std::function<void(Json&&)>& onMessage_;
    const std::function<void()>& afterMessages_;
    size_t reported_ = 0;        // messages received when afterMessages_ was last called
    Progress progress_;
    std::vector<uint8_t> buf_;
    uint64_t held_ = 0;          // what the open connections hold: the sum of their counted figures
    std::vector<std::unique_ptr<Connection>> conns_;   // after held_, which they count into
    UniqueFd spare_;             // given up to accept and reset a peer when descriptors run out
    size_t received_ = 0;
    size_t failures_ = 0;
    bool stopping_ = false;      // the count is reached: no further message is taken
    double now_ = 0;
    double acceptResume_ = 0;
    double lastFdNote_ = -1e9;
};

void Server::Note(const Connection& c, const std::string& what) {
    progress_.Clear();
    std::fprintf(stderr, "zelk listen: %s: %s\n", c.peer.c_str(), what.c_str());
}

void Server::Lost(Connection& c, const std::string& why, bool failure) {
    std::string files = c.receiver.Abandon();
    Note(c, why + "; connection closed" + (files.empty() ? "" : "; " + files));
    c.Reset();
    if (failure) ++failures_;
}

void Server::Refused(Connection& c, const InputError& e) {
    Note(c, "error at byte " + std::to_string(e.offset.value_or(0)) + ": " + e.what() + "; connection closed");
    c.Reset();
    ++failures_;
}

void Server::CloseInOrder(Connection& c) { c.CloseInOrder(); }

void Server::OutOfDescriptors(int err) {
    if (now_ - lastFdNote_ > 5) {
        progress_.Clear();
        std::fprintf(stderr,
                     "zelk listen: out of descriptors (accept: %s): new connections are reset until some "
                     "close (see --max-connections and ulimit -n)\n",
                     std::strerror(err));
        lastFdNote_ = now_;
    }
    // The spare descriptor makes room to take the waiting peer and reset it,
    // so that it hears at once instead of waiting, and the listening socket
    // stops being ready.
    if (spare_) {
        spare_.Close();
        int cfd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd >= 0) ResetAndClose(cfd);
        spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (cfd >= 0 && spare_) return;
    }
    acceptResume_ = now_ + kBackoffSeconds;
}

void Server::Accept() {
    for (int k = 0; k < kAcceptsPerRound && conns_.size() < opt_.maxConnections; ++k) {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        int cfd = ::accept4(lfd_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0) {
            int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (err == EMFILE || err == ENFILE) {
                OutOfDescriptors(err);
                if (acceptResume_ > now_) return;
                continue;
            }
            // ENOBUFS, ENOMEM and the like pass: try again a little later.
            progress_.Clear();
            std::fprintf(stderr, "zelk listen: accept: %s\n", std::strerror(err));
            acceptResume_ = now_ + kBackoffSeconds;
            return;
        }
        PeerSocket fd(cfd);
        // Replies go out as soon as they are queued, not after the peer's
        // delayed acknowledgement of the last one.
        int one = 1;
        ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
        ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), sl, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV);
        std::string peer = std::string(host) + ":" + serv;
        try {
            conns_.push_back(std::make_unique<Connection>(std::move(fd), peer, opt_, now_, held_));
        } catch (const std::exception& e) {
            progress_.Clear();
            std::fprintf(stderr, "zelk listen: %s: %s; connection reset\n", peer.c_str(), e.what());
            fd.Reset();
        }
    }
}

void Server::FillFromEcho(Connection& c) {
    if (c.echo && c.pendingOut() < opt_.maxQueue) {
        bool whole = ForEachPiece(c.echo.get(), [&](const uint8_t* piece, size_t len) {
            c.out.insert(c.out.end(), piece, piece + len);
            return c.pendingOut() < opt_.maxQueue;
        });
        if (whole || c.echo->GetStep() == STEP_DONE) {
            c.echo.reset();
        } else if (c.echo->GetStep() == STEP_ERROR) {
            Note(c, std::string("the echo could not be sent: ") + ZelkErrorText(c.echo->GetErrorCode()));
            c.echo.reset();
        }
    }
    if (!c.echo) c.echoHeld = 0;
    if (c.pendingOut() >= kFlushAt) Flush(c);
}

void Server::Flush(Connection& c) {
    while (!c.closed && c.pendingOut() > 0) {
        ssize_t w = ::send(c.fd.get(), c.out.data() + c.outPos, c.pendingOut(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            c.outPos += static_cast<size_t>(w);
            c.lastActive = now_;
            c.fullSince = -1;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Lost(c, std::string("its replies could not be sent: ") + std::strerror(errno), c.receiver.inMessage());
        return;
    }
    if (c.outPos == c.out.size()) {
        // An idle connection keeps no queue memory.
        std::vector<uint8_t>().swap(c.out);
        c.outPos = 0;
    } else if (c.outPos >= c.out.size() / 2) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outPos));
        c.outPos = 0;
    }
    if (c.pendingOut() >= opt_.maxQueue && c.fullSince < 0) c.fullSince = now_;
}

// The one check inside a turn: the figure of the connection taking a
// message is brought up to date before it is compared.
bool Server::OverMemory(Connection& c) {
    c.Recount();
    if (held_ <= opt_.maxMemory || c.counted == 0) return false;
    const uint64_t total = held_;
    Lost(c,
         "the messages in progress and replies waiting would hold " + std::to_string(total) +
             " bytes, above the limit of " + std::to_string(opt_.maxMemory) + " (--max-memory)",
         true);
    return true;
}

// Takes messages from the bytes while the connection's queue has room;
// returns how many bytes were taken.
size_t Server::Take(Connection& c, const uint8_t* data, size_t n) {
    size_t pos = 0;
    auto onMessage = [this](Json&& j) {
        ++received_;
        progress_.Clear();
        onMessage_(std::move(j));
        if (opt_.count != 0 && received_ >= opt_.count) stopping_ = true;
    };
    auto before = [this, &c](CParser* p) {
        if (!opt_.echo) return;
        ParserPtr e(AllocParser());
        if (e) *e = *p;
        if (!e || e->GetParamCount() != p->GetParamCount()) {
            Note(c, "the echo could not be sent: out of memory");
            return;
        }
        c.echo = std::move(e);
        c.echoHeld = c.receiver.held();
    };
    try {
        while (pos < n && !c.closed) {
            FillFromEcho(c);
            if (c.closed || Blocked(c)) break;
            if (stopping_) {
                Lost(c, "more arrived after the last message counted (--count " + std::to_string(opt_.count) + ")",
                     false);
                break;
            }
            pos += c.receiver.TakeOne(data + pos, n - pos, onMessage, before);
            if (OverMemory(c)) break;
        }
    } catch (const InputError& e) {
        Refused(c, e);
    } catch (const std::exception& e) {
        Lost(c, e.what(), true);
    }
    return pos;
}

void Server::Resume(Connection& c) {
    FillFromEcho(c);
    if (!c.closed && c.pendingIn() > 0 && !Blocked(c)) c.inPos += Take(c, c.in.data() + c.inPos, c.pendingIn());
    if (!c.closed && c.inPos == c.in.size()) {
        std::vector<uint8_t>().swap(c.in);
        c.inPos = 0;
    }
    if (!c.closed && c.pendingOut() > 0) Flush(c);
}

void Server::Read(Connection& c, short revents) {
    if (c.eof || Paused(c)) {
        // Not reading now; a broken connection still has to go.
        if (revents & (POLLERR | POLLHUP)) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
            Lost(c, std::string("the connection failed: ") + std::strerror(err ? err : EPIPE),
                 c.receiver.inMessage());
        }
        return;
    }
    ssize_t n = ::recv(c.fd.get(), buf_.data(), buf_.size(), 0);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
        int err = errno;
        if (c.receiver.inMessage() || c.echo || c.pendingOut() > 0)
            Lost(c, std::string("the connection failed: ") + std::strerror(err), c.receiver.inMessage());
        else
            CloseInOrder(c);
        return;
    }
    c.lastActive = now_;
    if (n == 0) {
        c.eof = true;
        return;
    }
    progress_.Add(static_cast<uint64_t>(n));
    size_t taken = Take(c, buf_.data(), static_cast<size_t>(n));
    if (!c.closed && taken < static_cast<size_t>(n)) {
        c.in.assign(buf_.begin() + static_cast<std::ptrdiff_t>(taken), buf_.begin() + n);
        c.inPos = 0;
    }
    if (!c.closed && c.pendingOut() > 0) Flush(c);
}

void Server::Maintain(Connection& c) {
    if (c.echo || c.pendingIn() > 0) Resume(c);
    if (c.closed) return;
    if (c.pendingOut() >= opt_.maxQueue && c.fullSince >= 0 && now_ - c.fullSince > opt_.writeTimeout) {
        Lost(c,
             "it has taken none of its replies for " + Seconds(opt_.writeTimeout) + " (" +
                 std::to_string(c.pendingOut()) + " bytes waiting; --write-timeout)",
             true);
        return;
    }
    if (now_ - c.lastActive > opt_.idleTimeout) {
        bool inside = c.receiver.inMessage();
        Lost(c, "idle for " + Seconds(opt_.idleTimeout) + (inside ? " inside a message" : "") + " (--idle-timeout)",
             inside);
        return;
    }
    if (c.eof && !c.echo && c.pendingIn() == 0 && c.pendingOut() == 0) {
        try {
            c.receiver.Finish();
        } catch (const InputError& e) {
            Refused(c, e);
            return;
        }
        CloseInOrder(c);
    }
}

size_t Server::Run() {
    ::fcntl(lfd_, F_SETFL, ::fcntl(lfd_, F_GETFL) | O_NONBLOCK);
    spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    double drainUntil = -1;
    std::vector<pollfd> fds;
    for (;;) {
        if (opt_.stop && opt_.stop->load()) break;
        now_ = MonotonicSeconds();
        if (stopping_) {
            if (drainUntil < 0) drainUntil = now_ + kDrainSeconds;
            if (conns_.empty() || now_ >= drainUntil) break;
        }
        bool listening = !stopping_ && conns_.size() < opt_.maxConnections && now_ >= acceptResume_;
        fds.clear();
        fds.push_back({listening ? lfd_ : -1, POLLIN, 0});
        for (const auto& c : conns_) {
            short events = 0;
            if (!c->eof && !Paused(*c)) events |= POLLIN;
            if (c->pendingOut() > 0) events |= POLLOUT;
            fds.push_back({c->fd.get(), events, 0});
        }
        int rc = ::poll(fds.data(), fds.size(), 100);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        now_ = MonotonicSeconds();
        // Connections accepted below are not in fds: walk only those polled.
        const size_t polled = conns_.size();
        for (size_t i = 0; i < polled; ++i) {
            Connection& c = *conns_[i];
            Connection::Turn turn{c};
            short re = fds[i + 1].revents;
            if (!c.closed && (re & POLLOUT)) Flush(c);
            if (!c.closed && (re & (POLLIN | POLLHUP | POLLERR))) Read(c, re);
        }
        if (fds[0].revents & POLLIN) Accept();
        for (auto& c : conns_)
            if (!c->closed) {
                Connection::Turn turn{*c};
                Maintain(*c);
            }
        AfterMessages();
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->closed; }),
                     conns_.end());
    }
    for (auto& c : conns_) {
        // Those left go with a reset (their sockets' own way to close).
        if (c->receiver.inMessage()) Lost(*c, "the listener stopped inside its message", false);
    }
    conns_.clear();
    AfterMessages();
    return failures_;
}

}  // namespace

size_t Serve(int lfd, const ListenOptions& opt, const std::function<void(Json&&)>& onMessage,
             const std::function<void()>& afterMessages) {
    Server server(lfd, opt, onMessage, afterMessages);
    return server.Run();
}

}  // namespace zelktool
