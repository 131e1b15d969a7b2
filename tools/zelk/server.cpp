// The listener of `zelk listen`, on asio: one io_context per thread, each
// serving its own connections, and one acceptor that hands every new
// connection to the thread serving the fewest.
//
// A connection is read only while its replies have room: a peer that sends
// and never reads fills its own queue, is no longer read, and is dropped when
// the queue stays full past the write timeout; nobody else waits for it.
// Bytes read but not yet taken (a reply still being queued, the count
// reached) stay with their connection. Every close that leaves something of
// the peer's untaken is a reset, so the sender hears of it.
//
// The sockets are read and written as the reactor's readiness allows (the
// TLS session, when there is one, works on the descriptor itself): a
// connection tries first and waits only once the socket said it would block,
// so that no readiness is missed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>

#include "net.h"
#include "pieces.h"
#include "stream.h"

namespace zelktool {

namespace {

using asio::ip::tcp;

constexpr size_t kReadChunk = 65536;
constexpr double kDrainSeconds = 2;      // after the count: time for peers to end in order
constexpr double kBackoffSeconds = 0.2;  // accepting paused when no descriptor can be had
constexpr auto kTick = std::chrono::milliseconds(100);   // stop, drain and accepting checked this often
// Replies are gathered: written when this many wait, or when the bytes of a
// read are taken, so that a batch of messages is answered in one write.
constexpr size_t kFlushAt = 64 * 1024;

// What the listener's threads share.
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
    std::atomic<bool> failed{false};      // a thread failed: all stop
    std::atomic<uint64_t> held{0};        // what the open connections hold: the sum of their figures
    std::atomic<size_t> open{0};          // connections open, all threads
};

// A message that completed once the count was reached by another thread.
struct BeyondCount : std::runtime_error {
    BeyondCount() : std::runtime_error("beyond the count") {}
};

// A connection owns its socket (reset unless closed in order), its buffers,
// its timers and its share of the listener's memory total, which it brings
// up to date itself: at the end of every turn it is given (Turn) and when it
// closes.
struct Connection {
    // The socket is taken only once everything else is made: when this
    // throws, the caller still holds it and resets it.
    Connection(tcp::socket& s, std::string name, const ListenOptions& opt, std::atomic<uint64_t>& total)
        : sock(s.get_executor()), idleTimer(s.get_executor()), writeTimer(s.get_executor()),
          peer(std::move(name)), receiver(opt.key, opt.filesDir), lastActive(MonotonicSeconds()), total_(total) {
        receiver.SetMaxMessageSize(opt.maxMessageSize);
        receiver.SetKeepFailedFiles(opt.keepFailedFiles);
        if (opt.tls) tls = std::make_unique<TlsSession>(opt.tls, s.native_handle());
        sock = std::move(s);
    }
    ~Connection() {
        tls.reset();
        ResetSocket(sock);
        total_ -= counted;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tcp::socket sock;
    asio::steady_timer idleTimer;    // at lastActive + --idle-timeout
    asio::steady_timer writeTimer;   // at fullSince + --write-timeout
    std::unique_ptr<TlsSession> tls;   // with --tls-cert: the session over sock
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
    bool readArmed = false;     // a read is waited for or posted
    bool writeArmed = false;    // room to write is waited for
    bool mayWaitToRead = false; // the last read found the socket empty: its readiness will be told
    bool writeTimerArmed = false;
    double lastActive;
    double fullSince = -1;      // when the queue last became full without a byte taken since
    uint64_t counted = 0;       // held() as last added to the server's total; 0 once closed

    size_t pendingIn() const { return in.size() - inPos; }
    size_t pendingOut() const { return out.size() - outPos; }
    uint64_t held() const { return receiver.held() + out.capacity() + in.capacity() + echoHeld; }

    // The socket's bytes, through the session when there is one; as recv
    // and send, errno saying why on -1.
    ssize_t Recv(void* b, size_t n) { return tls ? tls->Read(b, n) : ::recv(sock.native_handle(), b, n, 0); }
    ssize_t Send(const void* b, size_t n) {
        return tls ? tls->Write(b, n) : ::send(sock.native_handle(), b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    std::string Why(int err) const { return tls && !tls->why().empty() ? tls->why() : std::strerror(err); }

    // Walking every connection after every message would cost messages
    // times connections; each one's figure changes only while it has its
    // turn, and is brought up to date then.
    void Recount() {
        uint64_t now = closed ? 0 : held();
        total_ += now - counted;   // modulo 2^64: a decrease as well
        counted = now;
    }
    void Finish() {
        closed = true;
        asio::error_code ec;
        idleTimer.cancel(ec);
        writeTimer.cancel(ec);
        Recount();
    }
    void Reset() {
        tls.reset();
        ResetSocket(sock);
        Finish();
    }
    void CloseInOrder() {
        if (tls) tls->Shutdown();
        tls.reset();
        asio::error_code ec;
        sock.close(ec);
        Finish();
    }

    // One turn on this connection: whatever it does to its buffers is
    // counted when the turn ends.
    struct Turn {
        Connection& c;
        ~Turn() { c.Recount(); }
    };

private:
    std::atomic<uint64_t>& total_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

std::string Seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%g s", s);
    return b;
}

// One thread's io_context and the connections it serves to their end.
class Loop {
public:
    explicit Loop(Shared& shared) : opt_(shared.opt), shared_(shared), buf_(kReadChunk), tick_(io_) {}

    asio::io_context& io() { return io_; }
    // Connections given to this loop and not yet gone: what the acceptor
    // balances.
    size_t load() const { return load_.load(); }
    void Assigned() { ++load_; }
    // Takes a socket accepted for this loop (on its thread).
    void Adopt(tcp::socket s);
    // Runs until the count is drained, the stop flag is set or a thread
    // failed; resets what is left. Returns the connections that failed.
    size_t Run();

private:
    // Replies waiting for room: nothing more is taken from the peer.
    bool Blocked(const Connection& c) const { return c.echo || c.pendingOut() >= opt_.maxQueue; }
    // Nothing more is read from the peer.
    bool Paused(const Connection& c) const { return Blocked(c) || c.pendingIn() > 0; }
    void Step(const ConnectionPtr& c);
    void Arm(const ConnectionPtr& c);
    void ArmIdle(const ConnectionPtr& c);
    void ArmWriteTimeout(const ConnectionPtr& c);
    void Read(Connection& c);
    size_t Take(Connection& c, const uint8_t* data, size_t n);
    void Resume(Connection& c);
    void FillFromEcho(Connection& c);
    void Flush(Connection& c);
    bool OverMemory(Connection& c);
    void Note(const Connection& c, const std::string& what);
    void Lost(Connection& c, const std::string& why, bool failure);
    void Refused(Connection& c, const InputError& e);
    void OnTick();
    // The lines of the messages counted go out together, once the handlers
    // ready now have run.
    void ScheduleOutput() {
        if (lines_.empty() || outputPosted_) return;
        outputPosted_ = true;
        asio::post(io_, [this] {
            outputPosted_ = false;
            AfterMessages();
        });
    }
    void AfterMessages() {
        if (lines_.empty()) return;
        std::lock_guard<std::mutex> lock(shared_.out);
        shared_.progress.Clear();
        shared_.output(lines_);
        lines_.clear();
    }
    // A line on stderr, the progress line taken away first.
    void Say(const std::string& line) {
        std::lock_guard<std::mutex> lock(shared_.out);
        shared_.progress.Clear();
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    const ListenOptions& opt_;
    Shared& shared_;
    asio::io_context io_{1};
    std::string lines_;          // of the messages counted and not yet written
    bool outputPosted_ = false;
    std::vector<uint8_t> buf_;   // every read of this loop's connections, taken at once
    std::unordered_map<Connection*, ConnectionPtr> conns_;
    std::atomic<size_t> load_{0};
    asio::steady_timer tick_;
    size_t failures_ = 0;
    double drainUntil_ = -1;
    bool stopped_ = false;
};

void Loop::Note(const Connection& c, const std::string& what) { Say("zelk listen: " + c.peer + ": " + what); }

void Loop::Lost(Connection& c, const std::string& why, bool failure) {
    std::string files = c.receiver.Abandon();
    Note(c, why + "; connection closed" + (files.empty() ? "" : "; " + files));
    c.Reset();
    if (failure) ++failures_;
}

void Loop::Refused(Connection& c, const InputError& e) {
    Note(c, "error at byte " + std::to_string(e.offset.value_or(0)) + ": " + e.what() + "; connection closed");
    c.Reset();
    ++failures_;
}

void Loop::Adopt(tcp::socket s) {
    if (stopped_) {
        ResetSocket(s);
        return;
    }
    asio::error_code ec;
    tcp::endpoint ep = s.remote_endpoint(ec);
    std::string peer = ec ? std::string("?:?") : ep.address().to_string() + ":" + std::to_string(ep.port());
    // Replies go out as soon as they are queued, not after the peer's
    // delayed acknowledgement of the last one.
    s.set_option(tcp::no_delay(true), ec);
    s.native_non_blocking(true, ec);
    ConnectionPtr c;
    try {
        c = std::make_shared<Connection>(s, peer, opt_, shared_.held);
    } catch (const std::exception& e) {
        Say("zelk listen: " + peer + ": " + e.what() + "; connection reset");
        ResetSocket(s);
        --shared_.open;
        --load_;
        return;
    }
    conns_.emplace(c.get(), c);
    ArmIdle(c);
    Step(c);
}

void Loop::FillFromEcho(Connection& c) {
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

void Loop::Flush(Connection& c) {
    // While room is waited for, the socket said it is full: nothing is tried.
    while (!c.writeArmed && !c.closed && c.pendingOut() > 0) {
        ssize_t w = c.Send(c.out.data() + c.outPos, c.pendingOut());
        if (w > 0) {
            c.outPos += static_cast<size_t>(w);
            c.lastActive = MonotonicSeconds();
            c.fullSince = -1;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Lost(c, "its replies could not be sent: " + c.Why(errno), c.receiver.inMessage());
        return;
    }
    if (c.closed) return;
    if (c.outPos == c.out.size()) {
        // An idle connection keeps no queue memory.
        std::vector<uint8_t>().swap(c.out);
        c.outPos = 0;
    } else if (c.outPos >= c.out.size() / 2) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outPos));
        c.outPos = 0;
    }
    if (c.pendingOut() >= opt_.maxQueue && c.fullSince < 0) c.fullSince = MonotonicSeconds();
}

// The one check inside a turn: the figure of the connection taking a
// message is brought up to date before it is compared.
bool Loop::OverMemory(Connection& c) {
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
size_t Loop::Take(Connection& c, const uint8_t* data, size_t n) {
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

void Loop::Resume(Connection& c) {
    FillFromEcho(c);
    if (!c.closed && c.pendingIn() > 0 && !Blocked(c)) c.inPos += Take(c, c.in.data() + c.inPos, c.pendingIn());
    if (!c.closed && c.inPos == c.in.size()) {
        std::vector<uint8_t>().swap(c.in);
        c.inPos = 0;
    }
    if (!c.closed && c.pendingOut() > 0) Flush(c);
}

void Loop::Read(Connection& c) {
    ssize_t n = c.Recv(buf_.data(), buf_.size());
    if (n < 0) {
        if (errno == EINTR) return;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            c.mayWaitToRead = true;
            return;
        }
        int err = errno;
        // A session that fails (its handshake, a record) is said so, even
        // between messages.
        if (c.receiver.inMessage() || c.echo || c.pendingOut() > 0 || (c.tls && err == EPROTO))
            Lost(c, "the connection failed: " + c.Why(err), c.receiver.inMessage());
        else
            c.CloseInOrder();
        return;
    }
    // A plain socket that gave less than asked for is empty now; a session
    // may hold more, or the socket more records: read again before waiting.
    c.mayWaitToRead = !c.tls && static_cast<size_t>(n) < buf_.size();
    c.lastActive = MonotonicSeconds();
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

// After whatever happened to a connection: goes on with what it holds, ends
// it when both sides are done, and waits for what it needs next.
void Loop::Step(const ConnectionPtr& cp) {
    Connection& c = *cp;
    {
        Connection::Turn turn{c};
        if (!c.closed && (c.echo || c.pendingIn() > 0)) Resume(c);
        if (!c.closed && c.eof && !c.echo && c.pendingIn() == 0 && c.pendingOut() == 0) {
            try {
                c.receiver.Finish();
                c.CloseInOrder();
            } catch (const InputError& e) {
                Refused(c, e);
            }
        }
        if (!c.closed) Arm(cp);
    }
    if (c.closed && conns_.erase(&c) != 0) {
        --shared_.open;
        --load_;
    }
    ScheduleOutput();
}

void Loop::Arm(const ConnectionPtr& cp) {
    Connection& c = *cp;
    if (c.pendingOut() > 0 && !c.writeArmed) {
        c.writeArmed = true;
        c.sock.async_wait(tcp::socket::wait_write, [this, cp](const asio::error_code& ec) {
            cp->writeArmed = false;
            if (ec || cp->closed) return;
            {
                Connection::Turn turn{*cp};
                Flush(*cp);
            }
            Step(cp);
        });
    }
    if (c.pendingOut() >= opt_.maxQueue && c.fullSince >= 0) ArmWriteTimeout(cp);
    if (c.echo && c.pendingOut() == 0) {
        // Its queue went out whole at once: the rest of the echo follows
        // once the others ready now had their turn.
        asio::post(io_, [this, cp] {
            if (!cp->closed) Step(cp);
        });
        c.mayWaitToRead = false;
        return;
    }
    if (c.readArmed) return;
    if (c.eof || Paused(c)) {
        // Readiness that comes while nothing waits for it is not told again:
        // the first read after the pause is tried at once.
        c.mayWaitToRead = false;
        return;
    }
    c.readArmed = true;
    auto onReady = [this, cp](const asio::error_code& ec) {
        cp->readArmed = false;
        if (ec || cp->closed) return;
        if (cp->eof || Paused(*cp)) {
            Step(cp);
            return;
        }
        {
            Connection::Turn turn{*cp};
            Read(*cp);
        }
        Step(cp);
    };
    if (!c.mayWaitToRead) {
        asio::post(io_, [onReady] { onReady({}); });
        return;
    }
    c.mayWaitToRead = false;
    // A session may need room to write to go on reading.
    c.sock.async_wait(c.tls && c.tls->wantsWrite() ? tcp::socket::wait_write : tcp::socket::wait_read, onReady);
}

void Loop::ArmIdle(const ConnectionPtr& cp) {
    cp->idleTimer.expires_after(SecondsFromNow(cp->lastActive + opt_.idleTimeout - MonotonicSeconds()));
    cp->idleTimer.async_wait([this, cp](const asio::error_code& ec) {
        Connection& c = *cp;
        if (ec || c.closed) return;
        if (MonotonicSeconds() - c.lastActive < opt_.idleTimeout) {
            ArmIdle(cp);   // it moved bytes meanwhile
            return;
        }
        bool inside = c.receiver.inMessage();
        Lost(c, "idle for " + Seconds(opt_.idleTimeout) + (inside ? " inside a message" : "") + " (--idle-timeout)",
             inside);
        Step(cp);
    });
}

void Loop::ArmWriteTimeout(const ConnectionPtr& cp) {
    if (cp->writeTimerArmed) return;
    cp->writeTimerArmed = true;
    cp->writeTimer.expires_after(SecondsFromNow(cp->fullSince + opt_.writeTimeout - MonotonicSeconds()));
    cp->writeTimer.async_wait([this, cp](const asio::error_code& ec) {
        Connection& c = *cp;
        c.writeTimerArmed = false;
        if (ec || c.closed) return;
        if (c.pendingOut() < opt_.maxQueue || c.fullSince < 0) return;   // it took some: armed again when full
        if (MonotonicSeconds() - c.fullSince < opt_.writeTimeout) {
            ArmWriteTimeout(cp);
            return;
        }
        Lost(c,
             "it has taken none of its replies for " + Seconds(opt_.writeTimeout) + " (" +
                 std::to_string(c.pendingOut()) + " bytes waiting; --write-timeout)",
             true);
        Step(cp);
    });
}

void Loop::OnTick() {
    const double now = MonotonicSeconds();
    bool stop = (opt_.stop && opt_.stop->load()) || shared_.failed;
    if (shared_.stopping) {
        if (drainUntil_ < 0) drainUntil_ = now + kDrainSeconds;
        stop = stop || conns_.empty() || now >= drainUntil_;
    }
    if (stop) {
        io_.stop();
        return;
    }
    tick_.expires_after(kTick);
    tick_.async_wait([this](const asio::error_code& ec) {
        if (!ec) OnTick();
    });
}

size_t Loop::Run() {
    OnTick();
    io_.run();
    // Those left go with a reset (their sockets' own way to close).
    for (auto& [raw, c] : conns_) {
        if (c->receiver.inMessage()) Lost(*c, "the listener stopped inside its message", false);
        c->Reset();
    }
    shared_.open -= conns_.size();
    conns_.clear();
    // What was waiting is cancelled now: its handlers run (and find their
    // connection closed) while the sockets' services still exist.
    stopped_ = true;
    io_.restart();
    io_.poll();
    AfterMessages();
    return failures_;
}

// Takes connections from the listening socket while fewer than
// --max-connections are open, each for the loop serving the fewest; runs on
// the first loop's io_context.
class Acceptor {
public:
    Acceptor(int fd, Shared& shared, std::vector<std::unique_ptr<Loop>>& loops)
        : shared_(shared), opt_(shared.opt), loops_(loops), acceptor_(loops[0]->io()), timer_(loops[0]->io()) {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) throw std::runtime_error(std::string("the listening socket: ") + std::strerror(errno));
        acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), own);
        acceptor_.non_blocking(true);
        spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    void Start() { Next(); }

private:
    void Next();
    void Later(double seconds);
    void OutOfDescriptors(int err);
    void Say(const std::string& line) {
        std::lock_guard<std::mutex> lock(shared_.out);
        shared_.progress.Clear();
        std::fprintf(stderr, "%s\n", line.c_str());
    }

    Shared& shared_;
    const ListenOptions& opt_;
    std::vector<std::unique_ptr<Loop>>& loops_;
    tcp::acceptor acceptor_;
    asio::steady_timer timer_;
    UniqueFd spare_;             // given up to accept and reset a peer when descriptors run out
    double lastFdNote_ = -1e9;
};

// Tries again after a while: the limit of connections, or no descriptor.
void Acceptor::Later(double seconds) {
    timer_.expires_after(SecondsFromNow(seconds));
    timer_.async_wait([this](const asio::error_code& ec) {
        if (!ec) Next();
    });
}

void Acceptor::OutOfDescriptors(int err) {
    const double now = MonotonicSeconds();
    if (now - lastFdNote_ > 5) {
        Say(std::string("zelk listen: out of descriptors (accept: ") + std::strerror(err) +
            "): new connections are reset until some close (see --max-connections and ulimit -n)");
        lastFdNote_ = now;
    }
    // The spare descriptor makes room to take the waiting peer and reset it,
    // so that it hears at once instead of waiting.
    if (spare_) {
        spare_.Close();
        asio::error_code ec;
        tcp::socket waiting = acceptor_.accept(ec);   // never blocks: the acceptor is non-blocking
        ResetSocket(waiting);
        spare_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!ec && spare_) {
            Next();
            return;
        }
    }
    Later(kBackoffSeconds);
}

void Acceptor::Next() {
    if (shared_.stopping || shared_.failed || (opt_.stop && opt_.stop->load())) return;
    if (shared_.open.load() >= opt_.maxConnections) {
        // The rest wait in the backlog until some close.
        Later(kTick.count() / 1000.0);
        return;
    }
    Loop* target = loops_[0].get();
    for (auto& l : loops_)
        if (l->load() < target->load()) target = l.get();
    acceptor_.async_accept(target->io(), [this, target](const asio::error_code& ec, tcp::socket s) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            const int err = ec.value();
            if (ec.category() == asio::system_category() && (err == EMFILE || err == ENFILE)) {
                OutOfDescriptors(err);
                return;
            }
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
                Next();
                return;
            }
            // ENOBUFS, ENOMEM and the like pass: try again a little later.
            Say("zelk listen: accept: " + ec.message());
            Later(kBackoffSeconds);
            return;
        }
        if (shared_.stopping) {
            ResetSocket(s);
            return;
        }
        ++shared_.open;
        target->Assigned();
        asio::post(target->io(), [target, s = std::move(s)]() mutable { target->Adopt(std::move(s)); });
        Next();
    });
}

size_t ServeWith(int lfd, Shared& shared) {
    const ListenOptions& opt = shared.opt;
    const unsigned n = std::max(1u, opt.threads);
    std::vector<std::unique_ptr<Loop>> loops;
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>(shared));
    auto acceptor = std::make_unique<Acceptor>(lfd, shared, loops);
    acceptor->Start();
    std::vector<std::thread> others;
    std::vector<size_t> failures(n, 0);
    std::vector<std::exception_ptr> errors(n);
    auto run = [&](unsigned i) {
        try {
            failures[i] = loops[i]->Run();
        } catch (...) {
            errors[i] = std::current_exception();
            shared.failed = true;
        }
    };
    for (unsigned i = 1; i < n; ++i) others.emplace_back(run, i);
    run(0);
    for (auto& t : others) t.join();
    // The acceptor's cancelled wait ends on the first loop, while every
    // loop a socket could have been accepted for still exists.
    acceptor.reset();
    loops[0]->io().restart();
    loops[0]->io().poll();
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
