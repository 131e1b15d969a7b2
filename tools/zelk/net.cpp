#include "net.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <asio.hpp>
#include <zelkparser/asio.hpp>

#include "pieces.h"
#include "stream.h"

namespace zelktool {

namespace {

using asio::ip::tcp;

// The system's largest listen backlog: a burst of connections waits there
// instead of being reset by the kernel.
int SystemBacklog() {
    // The kernel caps a listen backlog at this setting. SOMAXCONN stands in when the file cannot
    // be opened or holds no positive number.
    int n = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (std::fscanf(f, "%d", &n) != 1) n = 0;
        std::fclose(f);
    }
    return n > 0 ? n : SOMAXCONN;
}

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
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.05)));
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
        return std::string("the peer closed the connection before it read everything (") + std::strerror(err) + ")";
    return "";
}

}  // namespace

UniqueFd OpenListener(const std::string& bind, uint16_t port, uint16_t& bound) {
    asio::io_context io(1);
    asio::error_code ec;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(bind, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty())
        throw UsageError("cannot use the address " + bind + ": " + (ec ? ec.message() : std::string("no address")));
    const tcp::endpoint at = found.begin()->endpoint();
    tcp::acceptor acceptor(io);
    auto failed = [&](const std::string& what) {
        return std::runtime_error(what + ": " + ec.message());
    };
    if (acceptor.open(at.protocol(), ec)) throw failed("socket");
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    const std::string where = "cannot listen on " + bind + ":" + std::to_string(port);
    if (acceptor.bind(at, ec) || acceptor.listen(SystemBacklog(), ec)) throw failed(where);
    bound = acceptor.local_endpoint(ec).port();
    // Each thread of the listener takes it into its own io_context.
    return UniqueFd(acceptor.release(ec));
}

void SendMessages(const SendOptions& opt, const std::vector<Json>& messages,
                  const std::function<void(Json&&)>& onReply) {
    auto colon = opt.target.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == opt.target.size())
        throw UsageError("the target must be HOST:PORT, not \"" + opt.target + "\"");
    std::string host = opt.target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string port = opt.target.substr(colon + 1);

    asio::io_context io(1);
    asio::error_code ec;
    tcp::resolver resolver(io);
    auto found = resolver.resolve(host, port, ec);
    if (ec || found.empty())
        throw UsageError("cannot resolve " + opt.target + ": " + (ec ? ec.message() : std::string("no address")));
    tcp::socket sock(io);
    asio::connect(sock, found, ec);
    if (ec) throw std::runtime_error("cannot connect to " + opt.target + ": " + ec.message());
    // Messages go out in gathered runs; without this the last short run of
    // each exchange waits for the peer's delayed acknowledgement.
    sock.set_option(tcp::no_delay(true), ec);
    sock.native_non_blocking(true, ec);

    Progress progress("sent", !opt.quiet);
    // A failure before the peer's orderly close, whatever throws, is sent on
    // as a reset, so that the peer too knows the exchange did not end well.
    std::unique_ptr<TlsSession> tls;
    struct ResetOnFailure {
        tcp::socket& sock;
        std::unique_ptr<TlsSession>& tls;
        Progress& progress;
        const int unwinding = std::uncaught_exceptions();
        ~ResetOnFailure() {
            if (std::uncaught_exceptions() > unwinding && sock.is_open()) {
                progress.Clear();
                tls.reset();
                ResetSocket(sock);
            }
        }
    } resetOnFailure{sock, tls, progress};

    // Runs the io_context until a handler stops it or `seconds` pass;
    // returns false when the time ran out.
    asio::steady_timer deadline(io);
    bool late = false;
    auto runFor = [&](double seconds) {
        late = false;
        deadline.expires_after(SecondsFromNow(seconds));
        deadline.async_wait([&](const asio::error_code& e) {
            if (e) return;
            late = true;
            io.stop();
        });
        io.restart();
        io.run();
        deadline.cancel();
        return !late;
    };

    // With TLS the session is set up before a byte of a message goes, so
    // that a certificate not accepted is said so plainly.
    if (opt.tls) {
        tls = std::make_unique<TlsSession>(opt.tls, sock.native_handle(), host);
        const double until = MonotonicSeconds() + std::max(opt.waitSeconds, 10.0);
        for (;;) {
            ssize_t rc = tls->Handshake();
            if (rc == 1) break;
            if (rc < 0 && errno != EAGAIN)
                throw std::runtime_error("cannot set up TLS with " + opt.target + ": " +
                                         (tls->why().empty() ? std::strerror(errno) : tls->why()));
            if (rc == 0) throw std::runtime_error("the peer closed the connection during the TLS handshake");
            bool ready = false;
            sock.async_wait(tls->wantsWrite() ? tcp::socket::wait_write : tcp::socket::wait_read,
                            [&](const asio::error_code& e) { ready = !e; io.stop(); });
            if (!runFor(until - MonotonicSeconds()) || !ready)
                throw std::runtime_error("no TLS handshake with " + opt.target + " in time");
        }
    }

    SessionStream stream(sock, tls.get());
    stream.set_on_written([&](size_t n) { progress.Add(n); });
    Receiver replies(opt.key, opt.filesDir);
    replies.SetKeepFailedFiles(opt.keepFailedFiles);
    std::vector<uint8_t> buf(65536);
    bool peerClosed = false;
    bool sentAll = false;
    std::exception_ptr failure;   // of a handler: thrown once the io_context returns
    auto fail = [&](std::exception_ptr e) {
        if (!failure) failure = e;
        io.stop();
    };

    // Replies are read all along, so that a peer answering while we send
    // never waits for us.
    std::function<void()> readNext = [&] {
        stream.async_read_some(asio::buffer(buf), [&](const std::error_code& e, size_t n) {
            try {
                if (e == asio::error::operation_aborted) return;
                if (e == asio::error::eof) {
                    peerClosed = true;
                    replies.Finish();
                    if (sentAll) io.stop();
                    return;
                }
                if (e == asio::error::connection_reset)
                    throw std::runtime_error(sentAll ? "the peer reset the connection: delivery not confirmed"
                                                     : "the peer reset the connection before it read everything");
                if (e) throw std::runtime_error("the connection failed: " + stream.why(e));
                progress.Clear();
                replies.Feed(buf.data(), n, onReply);
                readNext();
            } catch (...) {
                fail(std::current_exception());
            }
        });
    };

    // The messages, one after the other, each streamed out by the adapter
    // in gathered writes as its pieces (and files) are read.
    ParserPtr p(AllocParser());
    if (!p) throw std::runtime_error("out of memory: no message object");
    size_t m = 0;
    std::function<void()> writeNext = [&] {
        try {
            if (m == messages.size()) {
                sentAll = true;
                io.stop();
                return;
            }
            if (peerClosed) throw std::runtime_error("the peer closed the connection before it read everything");
            p->Reset(0);
            if (opt.key) p->SetKey(opt.key->data());
            BuildMessage(p.get(), messages[m], "message " + std::to_string(m + 1));
            zelk::asio::async_write_message(stream, *p, [&](const std::error_code& e) {
                try {
                    if (e && e.category() == zelk::asio::category())
                        throw InputError("message " + std::to_string(m + 1) + " could not be sent: " +
                                         WhyNotSent(p.get(), messages[m]));
                    if (e == asio::error::connection_reset || e == asio::error::broken_pipe)
                        throw std::runtime_error("the peer reset the connection before it read everything");
                    if (e) throw std::runtime_error("send: " + stream.why(e));
                    ++m;
                    writeNext();
                } catch (...) {
                    fail(std::current_exception());
                }
            });
        } catch (...) {
            fail(std::current_exception());
        }
    };
    readNext();
    writeNext();
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    progress.Done();
    if (tls) tls->Shutdown();   // the session's end goes before the connection's
    if (sock.shutdown(tcp::socket::shutdown_send, ec) && !peerClosed)
        throw std::runtime_error(ec == asio::error::not_connected
                                     ? std::string("the peer reset the connection before it read everything")
                                     : "shutdown: " + ec.message());
    // The peer's orderly close after our last byte says it read them all.
    const double until = MonotonicSeconds() + opt.waitSeconds;
    if (!peerClosed) {
        runFor(opt.waitSeconds);
        if (failure) std::rethrow_exception(failure);
    }
    if (peerClosed) {
        std::string why = CheckOrderlyClose(sock.native_handle(), until);
        if (!why.empty()) throw std::runtime_error(why);
    } else if (replies.messages() < messages.size()) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "%g", opt.waitSeconds);
        throw std::runtime_error(std::string("the peer did not close the connection within ") + wait +
                                 " s of the last byte (--wait): delivery not confirmed");
    }
}

}  // namespace zelktool
