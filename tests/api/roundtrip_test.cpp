// Sending and receiving together: what one object streams out, another
// rebuilds, whatever the chunking; a received message streamed out again gives
// the same bytes; enciphered messages cross only under the right key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <ZelkParser.h>

#include "decoder_fixtures.h"
#include "parser_handle.h"

using namespace zelk_test;

namespace {

// Shared by EveryType and Receiver, so an enciphered message can be read unless a test sets
// another key on one side.
const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Sent and received files live in separate directories, so counting the files in inbox counts
// received ones only.
class RoundTrip : public ::testing::Test {
protected:
    ParserPtr Receiver() {
        ParserPtr q = NewParser();
        q->SetTempPath(inbox.Path().c_str());
        q->SetKey(kKey);
        return q;
    }
    ScratchDir outbox;  // files to send
    ScratchDir inbox;   // files received
};

// A message of every type, with values at their edges.
ParserPtr EveryType(const std::string& fileToSend, unsigned char encrypt) {
    // encrypt goes straight into the header. The edge values are the empty block and empty string
    // (ids 5 and 7), the top bit set in ids 1 to 3 and a negative number in the VARIANT. An empty
    // fileToSend leaves out parameter 10.
    ParserPtr p = NewParser();
    p->SetKey(kKey);
    p->SetHeader(0xBEEF, 0x0102, encrypt);
    p->AddByteParam(1, 0xFF);
    p->AddWordParam(2, 0x8001);
    p->AddDWordParam(3, 0xDEADBEEF);
    const Bytes data = Pattern(5000, 7);
    p->AddDataParam(4, data.data(), static_cast<ZELK_ULONG>(data.size()));
    p->AddDataParam(5, nullptr, 0);
    p->AddStrParam(6, "a string");
    p->AddStrParam(7, "");
    GUID g{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    p->AddGuidParam(8, g);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = -5;
    p->AddVariantParam(9, &v);
    if (!fileToSend.empty()) {
        p->AddFileParam(10, fileToSend.c_str());
    }
    return p;
}

TEST_F(RoundTrip, EveryTypeUnderRandomChunking) {
    const std::string file = outbox.Path() + kSeparator + "send.bin";
    WriteFile(file, Pattern(12345, 8));
    ParserPtr sender = EveryType(file, 0);
    const Bytes wire = StreamAll(*sender);
    ASSERT_FALSE(wire.empty());
    const Decoded sent = Snapshot(*sender);

    std::mt19937 rng(99);
    for (int round = 0; round < 30; ++round) {
        // The first ten rounds use chunks of 1 to 16 bytes, small enough to split headers and
        // fixed-size values; the others go up to 8000, so one call can span several parameters.
        std::uniform_int_distribution<std::size_t> size(1, round < 10 ? 16 : 8000);
        std::vector<std::size_t> sizes(200);
        for (auto& s : sizes) s = size(rng);
        ParserPtr q = Receiver();
        std::size_t total = 0;
        // Another header follows in the same input. The receiver must stop at the end of the first
        // message and leave the rest unread, which is why total equals wire.size().
        Feed(*q, Concat(wire, HeaderOnly11()), sizes, &total);
        EXPECT_EQ(total, wire.size()) << "round " << round;
        ASSERT_EQ(Snapshot(*q), sent) << "round " << round;
        // Each round adds exactly one file, and those of earlier rounds remain although their
        // parsers are gone. A reused name would keep the count from growing.
        ASSERT_EQ(inbox.Files().size(), static_cast<std::size_t>(round + 1));
    }
}

TEST_F(RoundTrip, AReceivedMessageStreamsOutAsItCameIn) {
    const std::string file = outbox.Path() + kSeparator + "send.bin";
    WriteFile(file, Pattern(9000, 9));
    ParserPtr sender = EveryType(file, 0);
    const std::vector<Bytes> wires = {
        StreamAll(*sender),
        Example33(),
        // A string whose peer sent no terminator keeps its length on the way on.
        Plain(1, 2, {LenRec(PT_STR, 1, {'n', 'o', 'z'}), LenRec(PT_GUID, 2, Pattern(5, 1)),
                     LenHead(PT_DATA, 3, 0), LenHead(PT_FILE, 4, 0)}),
    };
    for (const Bytes& wire : wires) {
        ASSERT_FALSE(wire.empty());
        ParserPtr q = Receiver();
        std::size_t total = 0;
        std::vector<Call> calls = Feed(*q, wire, {777}, &total);
        ASSERT_FALSE(calls.empty());
        ASSERT_EQ(calls.back().step, STEP_DONE);
        // Reset(1) puts the object back to the start but keeps its parameters, so what was
        // received can now be sent.
        q->Reset(1);
        EXPECT_EQ(StreamAll(*q), wire);
        // And again from a copy of the received message.
        ParserPtr copy = NewParser();
        *copy = *q;
        EXPECT_EQ(StreamAll(*copy), wire);
    }
}

TEST_F(RoundTrip, EncipheredMessages) {
    ParserPtr sender = EveryType("", 1);
    const Bytes wire = StreamAll(*sender);
    ASSERT_FALSE(wire.empty());
    const Decoded sent = Snapshot(*sender);
    // Single bytes, exactly the 11-byte header, a size in between, and everything at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{11}, std::size_t{100}, wire.size()}) {
        ParserPtr q = Receiver();
        std::size_t total = 0;
        std::vector<Call> calls = Feed(*q, Concat(wire, Example33()), {chunk}, &total);
        EXPECT_EQ(calls.back().step, STEP_DONE) << chunk;
        EXPECT_EQ(total, wire.size()) << chunk;
        EXPECT_EQ(Snapshot(*q), sent) << chunk;
        EXPECT_EQ(q->GetBodyLen(), wire.size() - 11);  // the enciphered length
        // Nothing is parsed before the whole body is in.
        for (std::size_t i = 0; i + 1 < calls.size(); ++i) {
            // The step is STEP_IDLE while the header is incomplete and STEP_CIPHER while the body
            // is; any other step before the last call would mean parsing had begun too early.
            EXPECT_TRUE(calls[i].step == STEP_IDLE || calls[i].step == STEP_CIPHER) << chunk;
        }
    }
}

TEST_F(RoundTrip, OneEncipheredByteSplitAfterTheHeader) {
    ParserPtr sender = NewParser();
    sender->SetKey(kKey);
    sender->SetHeader(1, 2, 1);
    sender->AddByteParam(1, 0x2A);
    Bytes wire = StreamAll(*sender);
    // 11 header bytes and a 16-byte body: even a single byte value grows, since enciphering adds
    // bytes of its own and rounds up to 8.
    ASSERT_EQ(wire.size(), 27u);
    EXPECT_EQ(wire[7], 16);  // body length 16

    ParserPtr q = Receiver();
    int used = -1;
    EXPECT_EQ(q->StreamIn(wire.data(), 11, &used), STEP_CIPHER);
    EXPECT_EQ(used, 11);
    EXPECT_EQ(q->StreamIn(wire.data() + 11, 16, &used), STEP_DONE);
    EXPECT_EQ(used, 16);
    unsigned char b = 0;
    EXPECT_EQ(q->GetByteParam(1, &b), 1);
    EXPECT_EQ(b, 0x2A);

    // Under another key the message is refused once all of it is in.
    ParserPtr r = NewParser();
    unsigned char other[16] = {9};
    r->SetKey(other);
    // With 26 of 27 bytes in, the wrong key cannot be noticed yet. The verdict comes with the last
    // byte, which still counts as used.
    EXPECT_EQ(r->StreamIn(wire.data(), 26, &used), STEP_CIPHER);
    EXPECT_EQ(r->StreamIn(wire.data() + 26, 1, &used), STEP_ERROR);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(r->GetStep(), STEP_ERROR);

    // A damaged byte anywhere in the body is noticed the same way.
    for (std::size_t at = 11; at < wire.size(); ++at) {
        // Each pass flips one bit in a fresh copy, so that all 16 body positions are tried singly,
        // each with a new parser.
        Bytes damaged = wire;
        damaged[at] ^= 0x01;
        ParserPtr s = Receiver();
        EXPECT_EQ(s->StreamIn(damaged.data(), 27, &used), STEP_ERROR) << "byte " << at;
    }
}

TEST_F(RoundTrip, TheEncipheredLengthLimitHoldsAtBothEnds) {
    // Record of 6 + n bytes; the block is that plus 10, rounded up to 8. The
    // largest block a receiver takes is MAX_BODY_LEN bytes, and a sender
    // refuses to build a larger one rather than send what nobody takes (the
    // receiver's own refusal of one is an error case of the decoder's).
    for (ZELK_ULONG dataLength : {ZELK_ULONG{1023984}, ZELK_ULONG{1023985}}) {
        SCOPED_TRACE(dataLength);
        const bool fits = dataLength == 1023984;
        ParserPtr sender = NewParser();
        sender->SetKey(kKey);
        sender->SetHeader(1, 1, 1);
        Bytes data = Pattern(dataLength, 3);
        sender->AddDataParam(1, data.data(), dataLength);
        unsigned char* piece = nullptr;
        int length = 0;
        const int step = sender->StreamOut(&piece, &length);
        if (!fits) {
            EXPECT_EQ(step, STEP_ERROR);
            EXPECT_EQ(sender->GetErrorCode(), ZELK_E_TOO_LONG);
            continue;
        }
        ASSERT_EQ(step, STEP_DONE);
        ASSERT_EQ(length, 11 + static_cast<int>(MAX_BODY_LEN));
        Bytes wire(piece, piece + length);
        ParserPtr q = Receiver();
        int used = -1;
        EXPECT_EQ(q->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used), STEP_DONE);
        EXPECT_EQ(used, static_cast<int>(wire.size()));
        unsigned char* got = nullptr;
        ZELK_ULONG len = 0;
        ASSERT_EQ(q->GetDataParam(1, &got, &len), 1);
        EXPECT_EQ(Bytes(got, got + len), data);
    }
}

#if !defined(_WIN32)
// A 10 MB file sent through a socket pair: the sender streams pieces from one
// thread, the receiver reads chunks of random sizes on another and feeds them.
TEST_F(RoundTrip, TenMegabyteFileThroughASocketPair) {
    const std::string file = outbox.Path() + kSeparator + "big.bin";
    const Bytes contents = Pattern(10 * 1000 * 1000, 77);
    WriteFile(file, contents);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);

    bool sentOk = false;
    std::thread sending([&] {
        ParserPtr sender = NewParser();
        sender->SetHeader(0x0F0F, 1, 0);
        sender->AddStrParam(1, "before");
        sender->AddFileParam(2, file.c_str());
        sender->AddDWordParam(3, 0xC0FFEE);
        for (;;) {
            unsigned char* piece = nullptr;
            int length = 0;
            int step = sender->StreamOut(&piece, &length);
            if (step == STEP_ERROR) break;
            for (int off = 0; off < length;) {
                ssize_t n = ::send(fds[0], piece + off, static_cast<std::size_t>(length - off), 0);
                if (n <= 0) return;
                off += static_cast<int>(n);
            }
            if (step == STEP_DONE) {
                sentOk = true;
                break;
            }
        }
        ::shutdown(fds[0], SHUT_WR);
    });

    ParserPtr q = Receiver();
    std::mt19937 rng(5);
    std::uniform_int_distribution<std::size_t> size(1, 70000);
    std::vector<unsigned char> chunk(70000);
    int step = STEP_IDLE;
    while (step != STEP_DONE && step != STEP_ERROR) {
        ssize_t got = ::recv(fds[1], chunk.data(), size(rng), 0);
        if (got <= 0) break;
        int used = -1;
        step = q->StreamInEx(chunk.data(), static_cast<int>(got), &used);
        if (step != STEP_DONE) {
            ASSERT_EQ(used, got);
        }
    }
    sending.join();
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(sentOk);
    ASSERT_EQ(step, STEP_DONE);
    char* name = nullptr;
    ASSERT_EQ(q->GetFileParam(2, &name), 1);
    EXPECT_TRUE(ReadFile(name) == contents);
    char* s = nullptr;
    EXPECT_EQ(q->GetStrParam(1, &s), 1);
    EXPECT_STREQ(s, "before");
    ZELK_ULONG d = 0;
    EXPECT_EQ(q->GetDWordParam(3, &d), 1);
    EXPECT_EQ(d, 0xC0FFEEu);
}
#endif

// Names of received files and the filler of enciphered bodies come from the
// library's own sources: the host's C-library generator is neither drawn from
// nor reseeded.
TEST_F(RoundTrip, TheHostsRandomGeneratorIsLeftAlone) {
    std::srand(4242);
    // Braced initialisers are evaluated left to right, so the draws are stored in order.
    const int expected[3] = {std::rand(), std::rand(), std::rand()};

    // The same seed replays the sequence. One number is drawn before the library works and two
    // after, so a draw inside the library would shift second and third, and a reseed would replace
    // them.
    std::srand(4242);
    const int first = std::rand();
    ParserPtr in = Receiver();
    const Bytes m = Plain(1, 1, {LenRec(PT_FILE, 1, Pattern(300, 3)), LenRec(PT_FILE, 2, Pattern(10, 4))});
    int used = 0;
    ASSERT_EQ(in->StreamInEx(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    ParserPtr out = Receiver();
    // Marks the message as enciphered, so that streaming it out needs filler.
    out->SetHeader(1, 1, 1);
    out->AddByteParam(1, 9);
    unsigned char* piece = nullptr;
    int length = 0;
    ASSERT_EQ(out->StreamOut(&piece, &length), STEP_DONE);
    const int second = std::rand();
    const int third = std::rand();
    EXPECT_EQ(first, expected[0]);
    EXPECT_EQ(second, expected[1]);
    EXPECT_EQ(third, expected[2]);
}

}  // namespace
