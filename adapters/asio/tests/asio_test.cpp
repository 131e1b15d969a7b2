// The asio adapter over a connected pair of local stream sockets: what the
// reader gives for any split of the stream into reads, its refusals and
// their codes, cancellation, the writer's gathering, and every kind of
// completion token.
#include <zelkparser/asio.hpp>

#include <asio/experimental/deferred.hpp>
#if defined(ZELK_TEST_TLS)
#include <asio/ssl.hpp>
#endif
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using local = ::asio::local::stream_protocol;
namespace fs = std::filesystem;

struct Pair {
    ::asio::io_context io;
    local::socket a{io}, b{io};
    Pair() { ::asio::local::connect_pair(a, b); }
};

std::vector<unsigned char> Encode(CParser& p) {
    std::vector<unsigned char> out;
    for (;;) {
        unsigned char* piece = nullptr;
        int len = 0;
        int step = p.StreamOut(&piece, &len);
        EXPECT_NE(step, STEP_ERROR) << ZelkErrorText(p.GetErrorCode());
        if (step == STEP_ERROR) return out;
        out.insert(out.end(), piece, piece + len);
        if (step == STEP_DONE) return out;
    }
}

// A small message, one whose value spans pieces, and an empty-bodied one.
std::vector<unsigned char> ThreeMessages() {
    std::vector<unsigned char> wire;
    zelk::ParserPtr p = zelk::MakeParser();
    p->SetHeader(0x0102, 7, 0);
    p->AddByteParam(1, 42);
    p->AddStrParam(4, "hi");
    auto m = Encode(*p);
    wire.insert(wire.end(), m.begin(), m.end());
    p->Reset(0);
    p->SetHeader(0x0200, 8, 0);
    std::vector<unsigned char> big(10000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    p->AddDataParam(2, big.data(), static_cast<ZELK_ULONG>(big.size()));
    m = Encode(*p);
    wire.insert(wire.end(), m.begin(), m.end());
    p->Reset(0);
    p->SetHeader(0x0300, 9, 0);
    m = Encode(*p);
    wire.insert(wire.end(), m.begin(), m.end());
    return wire;
}

void CheckThree(const std::vector<zelk::ParserPtr>& got) {
    ASSERT_EQ(got.size(), 3u);
    unsigned char b = 0;
    char* s = nullptr;
    EXPECT_EQ(got[0]->GetCmd(), 0x0102);
    EXPECT_TRUE(got[0]->GetByteParam(1, &b));
    EXPECT_EQ(b, 42);
    EXPECT_TRUE(got[0]->GetStrParam(4, &s));
    EXPECT_STREQ(s, "hi");
    unsigned char* d = nullptr;
    ZELK_ULONG n = 0;
    EXPECT_EQ(got[1]->GetSeq(), 8);
    ASSERT_TRUE(got[1]->GetDataParam(2, &d, &n));
    ASSERT_EQ(n, 10000u);
    for (ZELK_ULONG i = 0; i < n; ++i) ASSERT_EQ(d[i], static_cast<unsigned char>(i * 7)) << i;
    EXPECT_EQ(got[2]->GetCmd(), 0x0300);
    EXPECT_EQ(got[2]->GetParamCount(), 0);
}

// Sends wire in writes of `chunk` bytes, then ends the stream.
void SendInChunks(local::socket& s, const std::vector<unsigned char>& wire, size_t chunk) {
    for (size_t at = 0; at < wire.size(); at += chunk)
        ::asio::write(s, ::asio::buffer(wire.data() + at, std::min(chunk, wire.size() - at)));
    s.shutdown(local::socket::shutdown_send);
}

// Starts reading messages with callbacks, one after another, until an
// error, which goes to last; run the context to do it.
void ReadAll(zelk::asio::reader<local::socket>& r, std::vector<zelk::ParserPtr>& got, std::error_code& last,
             std::function<void()>& next) {
    next = [&] {
        got.push_back(zelk::MakeParser());
        r.async_read_message(*got.back(), [&](std::error_code ec) {
            if (ec) {
                got.pop_back();
                last = ec;
                return;
            }
            next();
        });
    };
    next();
}

#if defined(ZELK_TEST_TLS)
// As ReadAll; then runs atEnd (the session's own end).
void ReadAllTls(zelk::asio::reader<::asio::ssl::stream<local::socket>>& r, std::vector<zelk::ParserPtr>& got,
                std::error_code& last, std::function<void()>& next, std::function<void()> atEnd) {
    next = [&, atEnd] {
        got.push_back(zelk::MakeParser());
        r.async_read_message(*got.back(), [&, atEnd](std::error_code ec) {
            if (ec) {
                got.pop_back();
                last = ec;
                atEnd();
                return;
            }
            next();
        });
    };
    next();
}
#endif

// Any split of the stream into reads (a byte at a time, a header split,
// several messages in one read) and any receive buffer give the same
// messages, and the stream's end between messages is eof.
TEST(AsioReader, SameMessagesForEverySplitOfTheStream) {
    const auto wire = ThreeMessages();
    struct Case {
        size_t chunk;
        size_t buffer;
    };
    for (Case c : {Case{1, 16}, Case{5, 11}, Case{4096, 100}, Case{wire.size(), 65536}, Case{3000, 1 << 20}}) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + " buffer " + std::to_string(c.buffer));
        Pair pr;
        zelk::asio::reader<local::socket> r(std::move(pr.b));
        r.set_buffer_size(c.buffer);
        std::thread writer([&] { SendInChunks(pr.a, wire, c.chunk); });
        std::vector<zelk::ParserPtr> got;
        std::error_code last;
        std::function<void()> next;
        ReadAll(r, got, last, next);
        pr.io.run();
        writer.join();
        EXPECT_EQ(last, ::asio::error::eof) << last.message();
        CheckThree(got);
        EXPECT_EQ(r.offset(), wire.size());
        EXPECT_EQ(r.buffered().size(), 0u);
    }
}

TEST(AsioReader, EndOfStreamBetweenMessagesIsEofInsideIsTruncated) {
    const auto wire = ThreeMessages();
    // 0 bytes: eof; a partial header, or a message cut off: truncated.
    struct Case {
        size_t keep;
        std::error_code want;
        size_t messages;
    };
    const std::error_code truncated = zelk::asio::errc::truncated;
    for (Case c : {Case{0, ::asio::error::eof, 0}, Case{5, truncated, 0}, Case{20, truncated, 0},
                   Case{wire.size() - 1, truncated, 2}, Case{wire.size(), ::asio::error::eof, 3}}) {
        SCOPED_TRACE(c.keep);
        Pair pr;
        zelk::asio::reader<local::socket> r(std::move(pr.b));
        std::vector<unsigned char> part(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(c.keep));
        if (!part.empty()) ::asio::write(pr.a, ::asio::buffer(part));
        pr.a.shutdown(local::socket::shutdown_send);
        std::vector<zelk::ParserPtr> got;
        std::error_code last;
        std::function<void()> next;
        ReadAll(r, got, last, next);
        pr.io.run();
        EXPECT_EQ(last, c.want) << last.message();
        EXPECT_EQ(got.size(), c.messages);
    }
}

// A refusal is the library's code and words, the offset the library's, from
// the start of the message that failed.
TEST(AsioReader, RefusalCarriesTheLibraryCodeAndOffset) {
    auto wire = ThreeMessages();
    size_t second = 0;
    {
        zelk::ParserPtr p = zelk::MakeParser();
        int used = 0;
        ASSERT_EQ(p->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used), STEP_DONE);
        second = static_cast<size_t>(used);
    }
    struct Case {
        const char* what;
        size_t at;
        unsigned char value;
        int code;
        ZELK_ULONG offset;
    };
    for (Case c : {Case{"start byte", second, 0x03, ZELK_E_BAD_START, 0},
                   Case{"count", second + 6, 200, ZELK_E_BAD_COUNT, 6},
                   Case{"record type", second + 11, 0x7F, ZELK_E_BAD_TYPE, 11}}) {
        SCOPED_TRACE(c.what);
        auto bad = wire;
        bad[c.at] = c.value;
        Pair pr;
        zelk::asio::reader<local::socket> r(std::move(pr.b));
        ::asio::write(pr.a, ::asio::buffer(bad));
        pr.a.shutdown(local::socket::shutdown_send);
        zelk::ParserPtr p = zelk::MakeParser();
        std::error_code first, refused;
        r.async_read_message(*p, [&](std::error_code ec) {
            first = ec;
            r.async_read_message(*p, [&](std::error_code ec2) { refused = ec2; });
        });
        pr.io.run();
        EXPECT_FALSE(first);
        EXPECT_EQ(refused, zelk::asio::make_error_code(c.code));
        EXPECT_EQ(&refused.category(), &zelk::asio::category());
        EXPECT_EQ(refused.message(), ZelkErrorText(c.code));
        EXPECT_EQ(r.message_start(), second);
        EXPECT_EQ(p->GetErrorOffset(), c.offset);
    }
}

// The limit counts the whole message on the wire: one at the limit passes,
// one byte over is refused from its header alone, before the parser takes
// any of it.
TEST(AsioReader, SizeLimitRefusesBeforeBuffering) {
    zelk::ParserPtr m = zelk::MakeParser();
    m->SetHeader(1, 1, 0);
    std::vector<unsigned char> value(5000, 0xAB);
    m->AddDataParam(1, value.data(), static_cast<ZELK_ULONG>(value.size()));
    const auto wire = Encode(*m);
    for (uint64_t limit : {uint64_t{wire.size()}, uint64_t{wire.size() - 1}}) {
        SCOPED_TRACE(limit);
        Pair pr;
        zelk::asio::reader<local::socket> r(std::move(pr.b));
        r.set_max_message_size(limit);
        ::asio::write(pr.a, ::asio::buffer(wire));
        zelk::ParserPtr p = zelk::MakeParser();
        std::error_code got = ::asio::error::would_block;
        r.async_read_message(*p, [&](std::error_code ec) { got = ec; });
        pr.io.run();
        if (limit >= wire.size()) {
            EXPECT_FALSE(got) << got.message();
            EXPECT_EQ(p->GetStep(), STEP_DONE);
        } else {
            EXPECT_EQ(got, zelk::asio::errc::message_too_large);
            EXPECT_EQ(got.message(), "the message is larger than the reader's limit");
            EXPECT_EQ(p->GetStep(), STEP_IDLE);   // nothing fed
            EXPECT_FALSE(r.in_message());
            EXPECT_EQ(r.offset(), 0u);
        }
    }
}

// A plain body's length is not checked against its records, so a header can
// understate a message: the running count catches it.
TEST(AsioReader, SizeLimitAlsoCountsBytesPastAnUnderstatedHeader) {
    zelk::ParserPtr m = zelk::MakeParser();
    m->SetHeader(1, 1, 0);
    std::vector<unsigned char> value(5000, 0xAB);
    m->AddDataParam(1, value.data(), static_cast<ZELK_ULONG>(value.size()));
    auto wire = Encode(*m);
    wire[7] = 1;   // the body length says 1
    wire[8] = wire[9] = wire[10] = 0;
    Pair pr;
    zelk::asio::reader<local::socket> r(std::move(pr.b));
    r.set_max_message_size(1000);
    ::asio::write(pr.a, ::asio::buffer(wire));
    zelk::ParserPtr p = zelk::MakeParser();
    std::error_code got;
    r.async_read_message(*p, [&](std::error_code ec) { got = ec; });
    pr.io.run();
    EXPECT_EQ(got, zelk::asio::errc::message_too_large);
}

// A timer cancels a read that waits; the half message already read is kept,
// and the next read finishes it.
TEST(AsioReader, CancelledReadKeepsItsPlaceInTheMessage) {
    const auto wire = ThreeMessages();
    Pair pr;
    zelk::asio::reader<local::socket> r(std::move(pr.b));
    const size_t half = 5000;   // inside the second message's value
    ::asio::write(pr.a, ::asio::buffer(wire.data(), half));
    std::vector<zelk::ParserPtr> got;
    got.push_back(zelk::MakeParser());
    got.push_back(zelk::MakeParser());
    ::asio::cancellation_signal cancel;
    ::asio::steady_timer timer(pr.io, std::chrono::milliseconds(50));
    std::error_code second;
    r.async_read_message(*got[0], [&](std::error_code ec) {
        ASSERT_FALSE(ec);
        r.async_read_message(*got[1], ::asio::bind_cancellation_slot(cancel.slot(), [&](std::error_code ec2) {
                                 second = ec2;
                                 timer.cancel();
                             }));
    });
    timer.async_wait([&](std::error_code ec) {
        if (!ec) cancel.emit(::asio::cancellation_type::partial);
    });
    pr.io.run();
    EXPECT_EQ(second, ::asio::error::operation_aborted);
    EXPECT_TRUE(r.in_message());

    pr.io.restart();
    ::asio::write(pr.a, ::asio::buffer(wire.data() + half, wire.size() - half));
    got.push_back(zelk::MakeParser());
    std::error_code after1, after2;
    r.async_read_message(*got[1], [&](std::error_code ec) {
        after1 = ec;
        r.async_read_message(*got[2], [&](std::error_code ec2) { after2 = ec2; });
    });
    pr.io.run();
    EXPECT_FALSE(after1) << after1.message();
    EXPECT_FALSE(after2) << after2.message();
    CheckThree(got);
}

// A stream that counts the writes it is given.
struct CountingStream {
    local::socket& s;
    std::vector<size_t> writes;
    using executor_type = local::socket::executor_type;
    executor_type get_executor() { return s.get_executor(); }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& b, Handler&& h) {
        writes.push_back(::asio::buffer_size(b));
        return s.async_write_some(b, std::forward<Handler>(h));
    }
    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& b, Handler&& h) {
        return s.async_read_some(b, std::forward<Handler>(h));
    }
};

// A stream that takes every write whole and keeps the bytes: each write it
// is given is one run the writer gathered.
struct MemorySink {
    ::asio::io_context& io;
    std::vector<unsigned char> bytes;
    std::vector<size_t> writes;
    using executor_type = ::asio::io_context::executor_type;
    executor_type get_executor() { return io.get_executor(); }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& b, Handler&& h) {
        size_t n = 0;
        for (auto it = ::asio::buffer_sequence_begin(b); it != ::asio::buffer_sequence_end(b); ++it) {
            const auto* p = static_cast<const unsigned char*>(it->data());
            bytes.insert(bytes.end(), p, p + it->size());
            n += it->size();
        }
        writes.push_back(n);
        ::asio::post(io, [h = std::forward<Handler>(h), n]() mutable { h(std::error_code(), n); });
    }
};

// A scratch directory removed at the end.
struct Scratch {
    fs::path dir;
    Scratch() {
        dir = fs::temp_directory_path() / ("zelk-asio-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~Scratch() { fs::remove_all(dir); }
};

// A message of 1 MB leaves in runs of the gathering size, not in 4096-byte
// pieces, and a file parameter travels: read from disk on the way out,
// written on the way in, on disk when the read completes.
TEST(AsioWriter, GathersPiecesAndCarriesFiles) {
    Scratch scratch;
    const fs::path src = scratch.dir / "src.bin";
    std::string contents(300000, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i % 251);
    std::ofstream(src, std::ios::binary) << contents;
    fs::create_directories(scratch.dir / "in");

    ::asio::io_context io;
    MemorySink out{io, {}, {}};
    zelk::ParserPtr m = zelk::MakeParser();
    m->SetHeader(5, 1, 0);
    std::vector<unsigned char> value(1000000, 0x5A);
    m->AddDataParam(1, value.data(), static_cast<ZELK_ULONG>(value.size()));
    m->AddFileParam(2, src.string().c_str());
    std::error_code wrote = ::asio::error::would_block;
    zelk::asio::async_write_message(out, *m, [&](std::error_code ec) { wrote = ec; });
    io.run();
    ASSERT_FALSE(wrote) << wrote.message();
    ASSERT_GE(out.writes.size(), 2u);
    for (size_t i = 0; i + 1 < out.writes.size(); ++i) {
        EXPECT_GE(out.writes[i], zelk::asio::default_gather) << i;
        EXPECT_LT(out.writes[i], zelk::asio::default_gather + STREAM_BUFFER_SIZE) << i;
    }

    Pair pr;
    zelk::asio::reader<local::socket> r(std::move(pr.b));
    zelk::ParserPtr p = zelk::MakeParser();
    p->SetTempPath((scratch.dir / "in").string().c_str());
    std::thread writer([&] { SendInChunks(pr.a, out.bytes, 100000); });
    std::error_code read = ::asio::error::would_block;
    r.async_read_message(*p, [&](std::error_code ec) { read = ec; });
    pr.io.run();
    writer.join();
    ASSERT_FALSE(read) << read.message();
    char* name = nullptr;
    ASSERT_TRUE(p->GetFileParam(2, &name));
    std::ifstream in(name, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == contents);
}

// A message the library cannot stream completes with its code and writes
// nothing: here a file that does not exist.
TEST(AsioWriter, MessageThatCannotStartWritesNothing) {
    Pair pr;
    CountingStream out{pr.a, {}};
    zelk::ParserPtr m = zelk::MakeParser();
    m->SetHeader(5, 1, 0);
    m->AddFileParam(2, "/nonexistent/zelk-asio-test-file");
    bool inside = true;
    std::error_code wrote;
    zelk::asio::async_write_message(out, *m, [&](std::error_code ec) {
        wrote = ec;
        EXPECT_FALSE(inside);
    });
    inside = false;
    pr.io.run();
    EXPECT_EQ(wrote, zelk::asio::make_error_code(ZELK_E_FILE_OPEN));
    EXPECT_TRUE(out.writes.empty());
}

// The tokens other than callbacks: a future, a deferred operation and a
// coroutine, each with a round trip.
TEST(AsioTokens, FutureDeferredAndAwaitable) {
    const auto wire = ThreeMessages();
    Pair pr;
    zelk::asio::reader<local::socket> r(std::move(pr.b));
    ::asio::write(pr.a, ::asio::buffer(wire));
    std::vector<zelk::ParserPtr> got;
    for (int i = 0; i < 3; ++i) got.push_back(zelk::MakeParser());

    auto work = ::asio::make_work_guard(pr.io);
    std::thread runner([&] { pr.io.run(); });
    std::future<void> f = r.async_read_message(*got[0], ::asio::use_future);
    EXPECT_NO_THROW(f.get());

    std::promise<std::error_code> deferredDone;
    auto op = r.async_read_message(*got[1], ::asio::experimental::deferred);
    op([&](std::error_code ec) { deferredDone.set_value(ec); });
    std::error_code deferredResult = deferredDone.get_future().get();
    EXPECT_FALSE(deferredResult) << deferredResult.message();

#if defined(ASIO_HAS_CO_AWAIT)
    std::promise<std::error_code> coDone;
    ::asio::co_spawn(
        pr.io,
        [&]() -> ::asio::awaitable<void> {
            co_await r.async_read_message(*got[2], ::asio::use_awaitable);
            // And back the other way: the writer under co_await (Reset(1)
            // keeps the message received and makes it ready to stream out).
            got[2]->Reset(1);
            co_await zelk::asio::async_write_message(r.stream(), *got[2], ::asio::use_awaitable);
        },
        [&](std::exception_ptr e) {
            std::error_code ec;
            try {
                if (e) std::rethrow_exception(e);
            } catch (const std::system_error& se) {
                ec = se.code();
            }
            coDone.set_value(ec);
        });
#else
    // This compiler's C++20 has no coroutines asio can use (clang with
    // libstdc++): the same read and write back through callbacks.
    std::promise<std::error_code> coDone;
    r.async_read_message(*got[2], [&](std::error_code ec) {
        if (ec) {
            coDone.set_value(ec);
            return;
        }
        got[2]->Reset(1);
        zelk::asio::async_write_message(r.stream(), *got[2], [&](std::error_code wec) { coDone.set_value(wec); });
    });
#endif
    std::error_code coResult = coDone.get_future().get();
    EXPECT_FALSE(coResult) << coResult.message();
    work.reset();
    runner.join();
    CheckThree(got);

    // What the coroutine wrote is the third message again.
    std::vector<unsigned char> back(11);
    ::asio::read(pr.a, ::asio::buffer(back));
    EXPECT_EQ(std::vector<unsigned char>(wire.end() - 11, wire.end()), back);

    // A refusal under use_future is a system_error with the code.
    std::vector<unsigned char> bad{0x05};
    ::asio::write(pr.a, ::asio::buffer(bad));
    pr.io.restart();
    std::thread runner2([&] { pr.io.run(); });
    zelk::ParserPtr p = zelk::MakeParser();
    std::future<void> refused = r.async_read_message(*p, ::asio::use_future);
    try {
        refused.get();
        ADD_FAILURE() << "no refusal";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), zelk::asio::make_error_code(ZELK_E_BAD_START));
    }
    runner2.join();
}

#if defined(ZELK_TEST_TLS)
// The reader and the writer over an ssl::stream, with a certificate made
// now by the openssl tool: the adapter needs nothing of the stream but its
// asio operations.
TEST(AsioTls, MessagesOverAnSslStream) {
    Scratch scratch;
    const std::string cert = (scratch.dir / "cert.pem").string(), key = (scratch.dir / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=zelk-test -keyout '" +
                             key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "the openssl tool cannot make a certificate";

    ::asio::ssl::context server(::asio::ssl::context::tls_server), client(::asio::ssl::context::tls_client);
    server.use_certificate_chain_file(cert);
    server.use_private_key_file(key, ::asio::ssl::context::pem);
    client.load_verify_file(cert);
    client.set_verify_mode(::asio::ssl::verify_peer);

    Pair pr;
    using Ssl = ::asio::ssl::stream<local::socket>;
    zelk::asio::reader<Ssl> in(std::move(pr.b), server);
    Ssl out(std::move(pr.a), client);
    const auto wire = ThreeMessages();
    std::vector<zelk::ParserPtr> got;
    std::error_code last, handshakes[2], wrote;
    std::function<void()> next;
    in.stream().async_handshake(::asio::ssl::stream_base::server, [&](std::error_code ec) {
        handshakes[0] = ec;
        if (!ec) ReadAllTls(in, got, last, next, [&] { in.stream().async_shutdown([](std::error_code) {}); });
    });
    out.async_handshake(::asio::ssl::stream_base::client, [&](std::error_code ec) {
        handshakes[1] = ec;
        if (ec) return;
        ::asio::async_write(out, ::asio::buffer(wire), [&](std::error_code wec, size_t) {
            wrote = wec;
            out.async_shutdown([](std::error_code) {});
        });
    });
    pr.io.run();
    ASSERT_FALSE(handshakes[0]) << handshakes[0].message();
    ASSERT_FALSE(handshakes[1]) << handshakes[1].message();
    EXPECT_FALSE(wrote);
    EXPECT_EQ(last, ::asio::error::eof) << last.message();
    CheckThree(got);
}
#endif

}  // namespace
