// Messages over asio streams: a reader that takes whole messages from any
// AsyncReadStream (a TCP socket, an ssl::stream, a local stream socket) and
// a writer that streams a message out in large writes. Header-only, on top
// of the exported ZelkParser.h; standalone asio (namespace ::asio). Every
// operation takes any completion token (a callback, asio::use_awaitable,
// asio::use_future, asio::experimental::deferred) and honours a
// cancellation slot bound to it: a read takes terminal and partial
// cancellation, a write terminal.
//
//   zelk::asio::reader<asio::ip::tcp::socket> in(std::move(socket));
//   zelk::ParserPtr msg = zelk::MakeParser();
//   co_await in.async_read_message(*msg, asio::use_awaitable);
//   msg->Reset(1);   // the message received, ready to stream out
//   co_await zelk::asio::async_write_message(in.stream(), *msg, asio::use_awaitable);
//
// Errors are std::error_code values of zelk::asio::category(): the library's
// ZELK_E_* codes with ZelkErrorText's words, and the reader's own codes
// below; the stream's errors pass through unchanged (asio::error::eof when
// the stream ends between messages).
#ifndef ZELKPARSER_ASIO_HPP
#define ZELKPARSER_ASIO_HPP

#include <ZelkParser.h>

#include <asio.hpp>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelk::asio {

// The reader's own refusals, in the same category as the library's codes and
// above every one of them.
enum class errc : int {
    message_too_large = 1000,   // the header announces, or the bytes run past, the reader's limit
    truncated = 1001,           // the stream ended inside a message
};

namespace detail {

class category_impl final : public std::error_category {
public:
    const char* name() const noexcept override { return "zelkparser"; }
    std::string message(int code) const override {
        switch (code) {
            case static_cast<int>(errc::message_too_large): return "the message is larger than the reader's limit";
            case static_cast<int>(errc::truncated): return "the stream ended inside a message";
            default: return ZelkErrorText(code);
        }
    }
};

}  // namespace detail

inline const std::error_category& category() noexcept {
    static const detail::category_impl instance;
    return instance;
}

// A library code (a CParser's GetErrorCode) as an error_code.
inline std::error_code make_error_code(int zelk_code) noexcept { return {zelk_code, category()}; }
inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

// Writes are gathered into runs of this many bytes by default: one system
// call carries many 4096-byte pieces.
constexpr std::size_t default_gather = 256 * 1024;
// The reader's receive buffer by default.
constexpr std::size_t default_buffer = 64 * 1024;

// Takes messages from a stream it owns. One read in progress at a time (the
// stream's own rule); writes may go on meanwhile through stream().
template <class Stream>
class reader {
public:
    using stream_type = std::remove_reference_t<Stream>;
    using executor_type = typename stream_type::executor_type;

    template <class... Args>
    explicit reader(Args&&... args) : stream_(std::forward<Args>(args)...), buf_(default_buffer) {}

    stream_type& stream() noexcept { return stream_; }
    const stream_type& stream() const noexcept { return stream_; }
    executor_type get_executor() noexcept { return stream_.get_executor(); }

    // A message longer than this on the wire (header included), or whose
    // header announces more, is refused with errc::message_too_large: an
    // announced length before any byte of the message is fed to the parser.
    // Default: no limit beyond the format's.
    void set_max_message_size(std::uint64_t bytes) noexcept { max_ = bytes; }
    std::uint64_t max_message_size() const noexcept { return max_; }
    // The size of the receive buffer: the most one read asks for.
    void set_buffer_size(std::size_t bytes) {
        compact();
        buf_.resize(std::max<std::size_t>({bytes, std::size_t{MESSAGE_HEADER_SIZE}, end_}));
    }

    // Bytes received and not yet taken by a message.
    ::asio::const_buffer buffered() const noexcept { return {buf_.data() + begin_, end_ - begin_}; }
    // Stream offset of the start byte of the message read last (or being
    // read); with the parser's GetErrorOffset it places a refusal in the
    // stream.
    std::uint64_t message_start() const noexcept { return start_; }
    // Bytes of the stream taken by messages so far.
    std::uint64_t offset() const noexcept { return offset_; }
    // Whether a message has started and not ended: after a cancelled or
    // failed read, the next read goes on with it (same parser) unless
    // abandon() gives it up.
    bool in_message() const noexcept { return inMessage_; }
    // Gives up the message in progress: the parser is reset (a partial
    // received file deleted); the bytes buffered are kept.
    void abandon(CParser& parser) {
        if (inMessage_) parser.Reset(0);
        inMessage_ = false;
    }

    // Completes with (error_code) once parser holds a whole message (its
    // received files on disk), read from the buffered bytes and the stream.
    // The parser is reset at the start of each message; set its key and
    // temp path beforehand. On a refusal the error is the library's code
    // (parser.GetErrorOffset() says where, from message_start()), and the
    // stream cannot be resynchronised: close it.
    template <class Token>
    auto async_read_message(CParser& parser, Token&& token) {
        return ::asio::async_compose<Token, void(std::error_code)>(read_op{this, &parser}, token, stream_);
    }

private:
    struct read_op {
        reader* r;
        CParser* p;
        enum { starting, reading, posted } state = starting;
        std::error_code result{};

        template <class Self>
        void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case starting:
                    // A cancelled read has a well-defined effect (what it
                    // read stays, for the next read): partial cancellation
                    // as well as terminal.
                    self.reset_cancellation_state(::asio::enable_partial_cancellation());
                    break;
                case posted:
                    self.complete(result);
                    return;
                case reading:
                    if (ec) {
                        if (ec == ::asio::error::eof && (r->inMessage_ || r->begin_ < r->end_)) ec = make_error_code(errc::truncated);
                        self.complete(ec);
                        return;
                    }
                    r->end_ += n;
                    break;
            }
            bool done = false;
            std::error_code why = r->take(*p, done);
            if (why || done) {
                if (state == starting) {
                    // Never complete inside the initiating call.
                    state = posted;
                    result = why;
                    ::asio::post(r->stream_.get_executor(), std::move(self));
                    return;
                }
                self.complete(why);
                return;
            }
            r->compact();
            if (r->end_ == r->buf_.size()) r->buf_.resize(r->buf_.size() * 2);   // a header split at the end
            state = reading;
            r->stream_.async_read_some(::asio::buffer(r->buf_.data() + r->end_, r->buf_.size() - r->end_),
                                       std::move(self));
        }
    };

    // Feeds buffered bytes to the parser; done once a message ends. Waits
    // for a whole header before the first byte of a message, so that its
    // length is checked before the parser holds anything of it.
    std::error_code take(CParser& p, bool& done) {
        while (begin_ < end_) {
            const unsigned char* at = buf_.data() + begin_;
            std::size_t avail = end_ - begin_;
            if (!inMessage_) {
                if (at[0] == 0x02) {
                    if (avail < std::size_t{MESSAGE_HEADER_SIZE}) return {};
                    std::uint32_t body = std::uint32_t{at[7]} | std::uint32_t{at[8]} << 8 |
                                         std::uint32_t{at[9]} << 16 | std::uint32_t{at[10]} << 24;
                    if (at[6] != 0 && body != 0 && MESSAGE_HEADER_SIZE + std::uint64_t{body} > max_)
                        return make_error_code(errc::message_too_large);
                }
                // A wrong start byte goes to the parser, which refuses it.
                p.Reset(0);
                inMessage_ = true;
                start_ = offset_;
            }
            int used = 0;
            int chunk = static_cast<int>(std::min<std::size_t>(avail, INT_MAX));
            int step = p.StreamInEx(at, chunk, &used);
            begin_ += static_cast<std::size_t>(used);
            offset_ += static_cast<std::uint64_t>(used);
            if (step == STEP_ERROR) return make_error_code(p.GetErrorCode());
            if (offset_ - start_ > max_) return make_error_code(errc::message_too_large);
            if (step == STEP_DONE) {
                inMessage_ = false;
                done = true;
                return {};
            }
        }
        return {};
    }

    void compact() noexcept {
        if (begin_ == end_) {
            begin_ = end_ = 0;
        } else if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
    }

    Stream stream_;
    std::vector<unsigned char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::uint64_t max_ = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t offset_ = 0, start_ = 0;
    bool inMessage_ = false;
};

namespace detail {

template <class Stream>
struct write_op {
    Stream* s;
    CParser* p;
    std::size_t gather;
    std::vector<unsigned char> out{};
    bool last = false;
    bool started = false;
    std::error_code refused{};   // why a message that could not start failed

    template <class Self>
    void operator()(Self& self, std::error_code ec = {}, std::size_t = 0) {
        if (refused) {
            self.complete(refused);
            return;
        }
        if (ec) {
            self.complete(ec);
            return;
        }
        if (last) {
            self.complete({});
            return;
        }
        out.clear();
        // Pieces are the parser's buffer, valid until its next call: copied
        // into one run until it is full or the message ends.
        while (!last && out.size() < gather) {
            unsigned char* piece = nullptr;
            int len = 0;
            int step = p->StreamOut(&piece, &len);
            if (step == STEP_ERROR) {
                std::error_code why = make_error_code(p->GetErrorCode());
                if (!started) {
                    // A message that cannot start completes after the call.
                    refused = why;
                    ::asio::post(s->get_executor(), std::move(self));
                    return;
                }
                self.complete(why);
                return;
            }
            if (len > 0) out.insert(out.end(), piece, piece + len);
            last = step == STEP_DONE;
        }
        started = true;
        // Whole runs to the stream: asio's own default would cut them into
        // 64 KiB writes.
        const std::size_t most = std::max(out.size(), gather);
        ::asio::async_write(
            *s, ::asio::buffer(out),
            [most](const std::error_code& failed, std::size_t) -> std::size_t { return failed ? 0 : most; },
            std::move(self));
    }
};

}  // namespace detail

// Streams the message parser holds out to stream, completing with
// (error_code) once it is all written. Pieces are gathered into writes of
// about `gather` bytes; files are read as they go. A message the library
// cannot stream completes with its code (nothing is written when the very
// first piece fails; otherwise the stream holds part of a message: close it).
template <class Stream, class Token>
auto async_write_message(Stream& stream, CParser& parser, Token&& token, std::size_t gather = default_gather) {
    return ::asio::async_compose<Token, void(std::error_code)>(
        detail::write_op<Stream>{&stream, &parser, std::max<std::size_t>(gather, 1)}, token, stream);
}

}  // namespace zelk::asio

namespace std {
template <>
struct is_error_code_enum<zelk::asio::errc> : true_type {};
}  // namespace std

#endif
