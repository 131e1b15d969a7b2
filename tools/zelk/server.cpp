// The listener of `zelk listen`: one poll loop over non-blocking sockets.
//
// A connection is read only while its replies have room: a peer that sends
// and never reads fills its own queue, is no longer read, and is dropped when
// the queue stays full past the write timeout; nobody else waits for it.
// Bytes read but not yet taken (a reply still being queued, the count
// reached) stay with their connection. Every close that leaves something of
// the peer's untaken is a reset, so the sender hears of it.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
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

// What the listener's threads share: each thread runs its own loop over its
// own connections, accepting from the one listening socket.
struct Shared {
    Shared(const ListenOptions& o, std::function<std::string(const Json&)> l,
           std::function<void(const std::string&)> w, std::function<void(Json&&)> m)
        : opt(o), lineOf(std::move(l)), output(std::move(w)), onMessage(std::move(m)), progress("received", !o.quiet) {}

    const ListenOptions& opt;
    const std::function<std::string(const Json&)> lineOf;   // called by every thread at once
    const std::function<void(const std::string&)> output;   // under out
    const std::function<void(Json&&)> onMessage;            // under out, in place of the two above
    std::mutex out;                       // the output, the count and the progress line
    size_t received = 0;                  // under out
    Progress progress;                    // under out
    std::atomic<bool> stopping{false};    // the count is reached: no further message is taken
    std::atomic<bool> failed{false};      // a thread's loop failed: all stop
    std::atomic<uint64_t> held{0};        // what the open connections hold: the sum of their figures
    std::atomic<size_t> open{0};          // connections open, all threads
};

// A message that completed once the count was reached by another thread.
struct BeyondCount : std::runtime_error {
    BeyondCount() : std::runtime_error("beyond the count") {}
};

// A connection owns its socket (reset unless closed in order), its buffers
// and its share of the listener's memory total, which it brings up to date
// itself: at the end of every turn it is given (Turn) and when it closes.
struct Connection {
    // The socket is taken only once everything else is made: when this
    // throws, the caller still holds it and resets it.
    Connection(PeerSocket&& f, std::string name, const ListenOptions& opt, double now, std::atomic<uint64_t>& total)
        : peer(std::move(name)), receiver(opt.key, opt.filesDir), lastActive(now), total_(total) {
        receiver.SetMaxMessageSize(opt.maxMessageSize);
        receiver.SetKeepFailedFiles(opt.keepFailedFiles);
        fd = std::move(f);
    }
    ~Connection() { total_ -= counted; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PeerSocket fd;
    std::unique_ptr<TlsSession> tls;   // with --tls-cert: the session over fd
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

    // The socket's bytes, through the session when there is one; as recv
    // and send, errno saying why on -1.
    ssize_t Recv(void* b, size_t n) { return tls ? tls->Read(b, n) : ::recv(fd.get(), b, n, 0); }
    ssize_t Send(const void* b, size_t n) {
        return tls ? tls->Write(b, n) : ::send(fd.get(), b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::string Why(int err) const { return tls && !tls->why().empty() ? tls->why() : std::strerror(err); }
    // Bytes held in the session, readable without the socket being ready.
    bool HeldInTls() const { return tls && tls->Pending(); }

    // Walking every connection after every message would cost messages
    // times connections; each one's figure changes only while it has its
    // turn, and is brought up to date then.
    void Recount() {
        uint64_t now = closed ? 0 : held();
        total_ += now - counted;   // modulo 2^64: a decrease as well
        counted = now;
    }
    void Reset() {
        fd.Reset();
        closed = true;
        Recount();
    }
    void CloseInOrder() {
        if (tls) tls->Shutdown();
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
    std::atomic<uint64_t>& total_;
};

std::string Seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%g s", s);
    return b;
}

class Server {
public:
    Server(int lfd, Shared& shared) : lfd_(lfd), opt_(shared.opt), shared_(shared), buf_(kReadChunk) {}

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
        if (lines_.empty()) return;
        std::lock_guard<std::mutex> lock(shared_.out);
        shared_.progress.Clear();
        shared_.output(lines_);
        lines_.clear();
    }
    // With several threads, a thread takes connections while it serves no
    // more than its share of those open, so that a burst is spread over all
    // of them instead of going to whichever woke first. One thread always
    // may.
    bool WithinShare() const {
        const size_t n = std::max(1u, opt_.threads);
        return conns_.size() < (shared_.open.load() + n) / n;
    }
    // A line on stderr, the progress line taken away first.
    void Say(const std::string& line) {
        std::lock_guard<std::mutex> lock(shared_.out);
        shared_.progress.Clear();
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    int lfd_;
    const ListenOptions& opt_;
    Shared& shared_;
    std::string lines_;          // of the messages counted since AfterMessages last ran
    std::vector<uint8_t> buf_;
    std::vector<std::unique_ptr<Connection>> conns_;
    UniqueFd spare_;             // given up to accept and reset a peer when descriptors run out
    size_t failures_ = 0;
    double now_ = 0;
    double acceptResume_ = 0;
    bool passed_ = false;        // a waiting connection was left to the others last round
    double lastFdNote_ = -1e9;
};

void Server::Note(const Connection& c, const std::string& what) { Say("zelk listen: " + c.peer + ": " + what); }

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
        Say(std::string("zelk listen: out of descriptors (accept: ") + std::strerror(err) +
            "): new connections are reset until some close (see --max-connections and ulimit -n)");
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
    // Over its share, a thread leaves a waiting connection to the others
    // for one round and takes it if it still waits: every thread watches
    // the listening socket, so a burst never waits for one that sleeps.
    if (!WithinShare() && !passed_) {
        passed_ = true;
        return;
    }
    passed_ = false;
    for (int k = 0; k < kAcceptsPerRound && shared_.open.load() < opt_.maxConnections && (k == 0 || WithinShare());
         ++k) {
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
            Say(std::string("zelk listen: accept: ") + std::strerror(err));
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
            auto conn = std::make_unique<Connection>(std::move(fd), peer, opt_, now_, shared_.held);
            if (opt_.tls) conn->tls = std::make_unique<TlsSession>(opt_.tls, conn->fd.get());
            conns_.push_back(std::move(conn));
            ++shared_.open;
        } catch (const std::exception& e) {
            Say("zelk listen: " + peer + ": " + e.what() + "; connection reset");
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
        ssize_t w = c.Send(c.out.data() + c.outPos, c.pendingOut());
        if (w > 0) {
            c.outPos += static_cast<size_t>(w);
            c.lastActive = now_;
            c.fullSince = -1;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Lost(c, "its replies could not be sent: " + c.Why(errno), c.receiver.inMessage());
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
    const uint64_t total = shared_.held.load();
    if (total <= opt_.maxMemory || c.counted == 0) return false;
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
        std::string line = shared_.lineOf ? shared_.lineOf(j) : std::string();
        // Counted and handed on under one lock: with several threads, exactly
        // the count is taken, and one that completes after it is lost.
        std::lock_guard<std::mutex> lock(shared_.out);
        if (opt_.count != 0 && shared_.received >= opt_.count) throw BeyondCount();
        ++shared_.received;
        if (shared_.onMessage) shared_.onMessage(std::move(j));
        else lines_ += line;
        if (opt_.count != 0 && shared_.received >= opt_.count) shared_.stopping = true;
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
            if (shared_.stopping) {
                Lost(c, "more arrived after the last message counted (--count " + std::to_string(opt_.count) + ")",
                     false);
                break;
            }
            pos += c.receiver.TakeOne(data + pos, n - pos, onMessage, before);
            if (OverMemory(c)) break;
        }
    } catch (const InputError& e) {
        Refused(c, e);
    } catch (const BeyondCount&) {
        Lost(c, "more arrived after the last message counted (--count " + std::to_string(opt_.count) + ")", false);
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
    ssize_t n = c.Recv(buf_.data(), buf_.size());
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
        int err = errno;
        // A session that fails (its handshake, a record) is said so, even
        // between messages.
        if (c.receiver.inMessage() || c.echo || c.pendingOut() > 0 || (c.tls && err == EPROTO))
            Lost(c, "the connection failed: " + c.Why(err), c.receiver.inMessage());
        else
            CloseInOrder(c);
        return;
    }
    c.lastActive = now_;
    if (n == 0) {
        c.eof = true;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(shared_.out);
        shared_.progress.Add(static_cast<uint64_t>(n));
    }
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
    spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    double drainUntil = -1;
    std::vector<pollfd> fds;
    for (;;) {
        if ((opt_.stop && opt_.stop->load()) || shared_.failed) break;
        now_ = MonotonicSeconds();
        if (shared_.stopping) {
            if (drainUntil < 0) drainUntil = now_ + kDrainSeconds;
            if (conns_.empty() || now_ >= drainUntil) break;
        }
        bool listening = !shared_.stopping && shared_.open.load() < opt_.maxConnections && now_ >= acceptResume_;
        fds.clear();
        fds.push_back({listening ? lfd_ : -1, POLLIN, 0});
        bool held = false;   // bytes inside a TLS session to read: no waiting
        for (const auto& c : conns_) {
            short events = 0;
            if (!c->eof && !Paused(*c)) events |= POLLIN;
            if (c->pendingOut() > 0 || (c->tls && c->tls->wantsWrite())) events |= POLLOUT;
            held = held || ((events & POLLIN) && c->HeldInTls());
            fds.push_back({c->fd.get(), events, 0});
        }
        int rc = ::poll(fds.data(), fds.size(), held ? 0 : 100);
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
            // A session may need room to write to go on reading.
            if ((fds[i + 1].events & POLLIN) && (c.HeldInTls() || (c.tls && c.tls->wantsWrite() && (re & POLLOUT))))
                re |= POLLIN;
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
        const size_t before = conns_.size();
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(), [](const auto& c) { return c->closed; }),
                     conns_.end());
        shared_.open -= before - conns_.size();
    }
    for (auto& c : conns_) {
        // Those left go with a reset (their sockets' own way to close).
        if (c->receiver.inMessage()) Lost(*c, "the listener stopped inside its message", false);
    }
    shared_.open -= conns_.size();
    conns_.clear();
    AfterMessages();
    return failures_;
}

}  // namespace

namespace {

size_t ServeWith(int lfd, Shared& shared) {
    const ListenOptions& opt = shared.opt;
    // The listening socket is shared: whichever thread's poll sees a
    // connection first accepts it, and serves it to its end.
    ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
    const unsigned n = std::max(1u, opt.threads);
    std::vector<std::thread> others;
    std::vector<size_t> failures(n, 0);
    std::vector<std::exception_ptr> errors(n);
    auto run = [&](unsigned i) {
        try {
            Server server(lfd, shared);
            failures[i] = server.Run();
        } catch (...) {
            errors[i] = std::current_exception();
            shared.failed = true;
        }
    };
    for (unsigned i = 1; i < n; ++i) others.emplace_back(run, i);
    run(0);
    for (auto& t : others) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    size_t sum = 0;
    for (size_t f : failures) sum += f;
    return sum;
}

}  // namespace

size_t Serve(int lfd, const ListenOptions& opt, const std::function<std::string(const Json&)>& lineOf,
             const std::function<void(const std::string&)>& output) {
    Shared shared(opt, lineOf, output, nullptr);
    return ServeWith(lfd, shared);
}

size_t Serve(int lfd, const ListenOptions& opt, const std::function<void(Json&&)>& onMessage) {
    Shared shared(opt, nullptr, nullptr, onMessage);
    return ServeWith(lfd, shared);
}

}  // namespace zelktool
