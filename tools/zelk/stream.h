// The tool's connections on asio: a TCP socket, and the TLS session over it
// when there is one, read and written as the reactor's readiness allows.
// Both sides try first and wait only once the socket said it would block:
// the reactor tells of readiness only when it changes.
#ifndef ZELK_TOOL_STREAM_H
#define ZELK_TOOL_STREAM_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/socket.h>
#include <sys/types.h>
#include <system_error>

#include <asio.hpp>

#include "tls.h"

namespace zelktool {

// Closes a socket with a reset instead of an orderly close: what the peer
// sent and was not read is thrown away, and the peer learns it.
inline void ResetSocket(asio::ip::tcp::socket& s) {
    if (!s.is_open()) return;
    asio::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

inline asio::steady_timer::duration SecondsFromNow(double s) {
    return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(std::max(s, 0.0)));
}

// An AsyncReadStream and AsyncWriteStream over a connected, non-blocking
// socket and, when given, the TLS session on its descriptor. One read and
// one write may be in progress at once. The end of the peer's stream is
// asio::error::eof; failures are system errors (errno), a session's reason
// kept in why().
class SessionStream {
public:
    using executor_type = asio::ip::tcp::socket::executor_type;

    SessionStream(asio::ip::tcp::socket& socket, TlsSession* tls) : socket_(socket), tls_(tls) {}

    executor_type get_executor() { return socket_.get_executor(); }
    std::string why(const std::error_code& ec) const {
        return tls_ && !tls_->why().empty() ? tls_->why() : ec.message();
    }
    // Called with the bytes of every write as it is taken by the socket.
    void set_on_written(std::function<void(std::size_t)> f) { onWritten_ = std::move(f); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        asio::mutable_buffer b = First<asio::mutable_buffer>(buffers);
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(
            Op{this, const_cast<void*>(static_cast<const void*>(b.data())), b.size(), false}, token, socket_);
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        asio::const_buffer b = First<asio::const_buffer>(buffers);
        return asio::async_compose<Token, void(std::error_code, std::size_t)>(
            Op{this, const_cast<void*>(b.data()), b.size(), true}, token, socket_);
    }

private:
    template <class Buffer, class Sequence>
    static Buffer First(const Sequence& s) {
        for (auto it = asio::buffer_sequence_begin(s); it != asio::buffer_sequence_end(s); ++it)
            if (Buffer(*it).size() != 0) return Buffer(*it);
        return Buffer();
    }

    ssize_t Try(void* data, std::size_t n, bool write) {
        if (tls_) return write ? tls_->Write(data, n) : tls_->Read(data, n);
        return write ? ::send(socket_.native_handle(), data, n, MSG_NOSIGNAL | MSG_DONTWAIT)
                     : ::recv(socket_.native_handle(), data, n, MSG_DONTWAIT);
    }

    struct Op {
        SessionStream* s;
        void* data;
        std::size_t size;
        bool write;
        bool waited = false;
        enum { trying, done } state = trying;
        std::error_code result{};
        std::size_t n = 0;

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}) {
            if (state == done) {
                self.complete(result, n);
                return;
            }
            if (ec) {
                self.complete(ec, 0);
                return;
            }
            if (size == 0) {
                Finish(self, {}, 0);
                return;
            }
            for (;;) {
                ssize_t got = s->Try(data, size, write);
                if (got > 0) {
                    if (write && s->onWritten_) s->onWritten_(static_cast<std::size_t>(got));
                    Finish(self, {}, static_cast<std::size_t>(got));
                    return;
                }
                if (got == 0) {
                    Finish(self, asio::error::eof, 0);
                    return;
                }
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                Finish(self, std::error_code(errno, asio::system_category()), 0);
                return;
            }
            waited = true;
            const bool wantsWrite = s->tls_ ? s->tls_->wantsWrite() : write;
            s->socket_.async_wait(wantsWrite ? asio::ip::tcp::socket::wait_write : asio::ip::tcp::socket::wait_read,
                                  std::move(self));
        }

        // Never completes inside the initiating call.
        template <class Self>
        void Finish(Self& self, std::error_code ec, std::size_t got) {
            if (waited) {
                self.complete(ec, got);
                return;
            }
            state = done;
            result = ec;
            n = got;
            asio::post(s->socket_.get_executor(), std::move(self));
        }
    };

    asio::ip::tcp::socket& socket_;
    TlsSession* tls_;
    std::function<void(std::size_t)> onWritten_;
};

}  // namespace zelktool

#endif
