// Receiving: messages rebuilt from hand-made bytes fed in chunks of any size.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <ZelkParser.h>

#include "decoder_fixtures.h"
#include "parser_handle.h"

using namespace zelk_test;

namespace {

// Fixture for the receiving tests. Parsers made through Fresh() write received files into one
// scratch directory, so a test can count and read them there. The tests call the parser directly
// or through the Feed helpers and compare Snapshot results.
class Decoder : public ::testing::Test {
protected:
    void SetUp() override { p = Fresh(); }
    // A test that needs a second, independent parser calls this instead of reusing p, because an
    // object that has finished or failed takes no more bytes until it is reset.
    ParserPtr Fresh() {
        ParserPtr q = NewParser();
        q->SetTempPath(dir.Path().c_str());
        return q;
    }
    // Decodes bytes given whole into a fresh object.
    Decoded DecodeWhole(const Bytes& bytes) {
        // The reference result for the split tests. Feed carries on after a call that took part of
        // the bytes, which messages longer than one StreamIn call need. The snapshot outlives the
        // parser, but files received here stay in dir, so a test that counts dir.Files() must not
        // call this with a file record first.
        ParserPtr q = Fresh();
        Feed(*q, bytes, {bytes.size()});
        return Snapshot(*q);
    }

    ScratchDir dir;  // outlives the objects, which may hold files in it
    ParserPtr p;
};

// Turns a step into one letter, so that a whole run of calls can be compared as a string. An
// unknown step becomes '?', which matches no expected letter.
char StepLetter(int step) {
    switch (step) {
    case STEP_IDLE: return 'I';
    case STEP_CIPHER: return 'C';
    case STEP_PARAM_HEAD: return 'H';
    case STEP_PARAM_VALUE: return 'V';
    case STEP_DONE: return 'D';
    case STEP_ERROR: return 'E';
    default: return '?';
    }
}

// The 33 bytes are an 11-byte header, a byte record of 3, a word record of 4, a dword record of 6
// and a string record of 9 (type, id, 32-bit length, then "hi" with its terminator). The body
// length leaves the header out: 33 - 11 = 22.
TEST_F(Decoder, WorkedExampleInOneChunk) {
    Bytes m = Example33();
    int used = -1;
    EXPECT_EQ(p->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    // used starts at -1, a value no successful call reports, so this also proves that the call
    // wrote it.
    EXPECT_EQ(used, 33);
    EXPECT_EQ(p->GetCmd(), 0x0102);
    EXPECT_EQ(p->GetSeq(), 7);
    EXPECT_EQ(p->GetEncrypt(), 0);
    EXPECT_EQ(p->GetParamCount(), 4);
    EXPECT_EQ(p->GetBodyLen(), 22u);
    unsigned char b = 0;
    unsigned short w = 0;
    ZELK_ULONG d = 0;
    char* s = nullptr;
    EXPECT_EQ(p->GetByteParam(1, &b), 1);
    EXPECT_EQ(b, 0x2A);
    EXPECT_EQ(p->GetWordParam(2, &w), 1);
    EXPECT_EQ(w, 0x1234);
    EXPECT_EQ(p->GetDWordParam(3, &d), 1);
    EXPECT_EQ(d, 0x0A0B0C0Du);
    EXPECT_EQ(p->GetStrParam(4, &s), 1);
    EXPECT_STREQ(s, "hi");
}

TEST_F(Decoder, WorkedExampleByteByByteReportsEveryStep) {
    Bytes m = Example33();
    std::string steps;
    for (std::size_t i = 0; i < m.size(); ++i) {
        int used = -1;
        // The step returned says what the parser waits for after the byte, not what the byte was.
        // In the byte record, the type still gives H, the id gives V, and the value gives H again
        // for the next record. A string's head is six bytes long, so five H come before its V.
        steps += StepLetter(p->StreamIn(&m[i], 1, &used));
        EXPECT_EQ(used, 1) << "byte " << i;
    }
    // Header; byte record; word record; dword record; string head, value.
    EXPECT_EQ(steps, "IIIIIIIIIIH" "HVH" "HVVH" "HVVVVH" "HHHHHV" "VVD");
    // The message must not depend on how it was cut, so the byte-by-byte result equals the one
    // decoded from a single chunk.
    EXPECT_EQ(Snapshot(*p), DecodeWhole(m));
}

// Each call feeds `length` bytes from where the previous call's used count
// left off, optionally after Reset(0).
struct ExpectedCall {
    // length is what the call offers and used is what it must take. The two differ when a message
    // ends inside the chunk or the chunk exceeds what one call takes, and the untaken bytes are
    // then offered again.
    std::size_t length;
    int step;
    int used;
    // Needed before a second message, since a finished object refuses bytes until it is reset.
    bool resetFirst = false;
};
struct CallCase {
    const char* name;
    Bytes bytes;
    std::vector<ExpectedCall> calls;
};

TEST_F(Decoder, UsedCountsAndStepsOfEachCall) {
    // The message is 11 + 6 + 10000 = 10017 bytes, and one StreamIn call takes at most 4096 of
    // them. The calls therefore take 4096, 4096 and 1825, and each offers exactly what the one
    // before left.
    const Bytes data10000 = Plain(1, 1, {LenRec(PT_DATA, 1, Pattern(10000))});
    // The limits come in pairs, one value on each side: 128 and 129 parameters, 1024000 and
    // 1024001 enciphered body bytes. A header with a zero count or a zero body length ends the
    // message at byte 11, whatever the other field says. A refused header reports 0 bytes used,
    // even when an earlier call had already taken its first 5 bytes.
    const std::vector<CallCase> cases = {
        {"header-only message split 4 + 7", HeaderOnly11(), {{4, STEP_IDLE, 4}, {7, STEP_DONE, 7}}},
        {"two messages in one chunk", Concat(Example33(), HeaderOnly11()),
         {{44, STEP_DONE, 33}, {11, STEP_DONE, 11, true}}},
        {"header held, then the rest and the next message", Concat(HeaderOnly11(), Example33()),
         {{4, STEP_IDLE, 4}, {40, STEP_DONE, 7}, {33, STEP_DONE, 33, true}}},
        {"count 3 with body length 0 ends at the header",
         Concat(Header(9, 9, 0, 3, 0), Body({ByteRec(1, 1), ByteRec(2, 2)})), {{17, STEP_DONE, 11}}},
        {"body length 3 with count 0 ends at the header",
         Concat(Header(9, 9, 0, 0, 3), Body({ByteRec(1, 1)})), {{14, STEP_DONE, 11}}},
        {"example split inside the dword, next message glued on", Concat(Example33(), HeaderOnly11()),
         {{20, STEP_PARAM_VALUE, 20}, {24, STEP_DONE, 13}}},
        {"a 10000-byte value passes the buffer in three calls", data10000,
         {{10017, STEP_PARAM_VALUE, 4096}, {5921, STEP_PARAM_VALUE, 4096}, {1825, STEP_DONE, 1825}}},
        {"first byte 0x03", Concat({0x03}, Bytes(HeaderOnly11().begin() + 1, HeaderOnly11().end())),
         {{11, STEP_ERROR, 0}}},
        {"count 129", Concat(Header(1, 1, 0, 129, 3), Body({ByteRec(1, 1)})), {{14, STEP_ERROR, 0}}},
        {"count 129 in a header split 5 + 6", Concat(Header(1, 1, 0, 129, 3), Body({ByteRec(1, 1)})),
         {{5, STEP_IDLE, 5}, {9, STEP_ERROR, 0}}},
        {"count 128 is accepted", Concat(Header(1, 1, 0, 128, 384), Body({ByteRec(1, 1)})),
         {{14, STEP_PARAM_HEAD, 14}}},
        {"enciphered body of 1024001 bytes", Header(1, 1, 1, 1, 1024001), {{11, STEP_ERROR, 0}}},
        {"enciphered body of 1024000 bytes is collected", Header(1, 1, 1, 1, 1024000),
         {{11, STEP_CIPHER, 11}}},
        {"enciphered body collected across calls", Concat(Header(1, 1, 1, 1, 16), Pattern(10)),
         {{3, STEP_IDLE, 3}, {10, STEP_CIPHER, 10}, {8, STEP_CIPHER, 8}}},
    };
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParserPtr q = Fresh();
        std::size_t pos = 0;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const ExpectedCall& call = c.calls[i];
            if (call.resetFirst) q->Reset(0);
            // Guards the table itself: a wrong length in a case would otherwise build iterators
            // past the end of the bytes.
            ASSERT_LE(pos + call.length, c.bytes.size()) << "call " << i;
            // The chunk is a copy of exactly the offered length, so the bytes that follow in the
            // stream do not lie behind it in memory.
            Bytes chunk(c.bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                        c.bytes.begin() + static_cast<std::ptrdiff_t>(pos + call.length));
            int used = -7;
            EXPECT_EQ(q->StreamIn(chunk.data(), static_cast<int>(chunk.size()), &used), call.step)
                << "call " << i;
            EXPECT_EQ(used, call.used) << "call " << i;
            // For the calls in this table the stored step equals the returned one. That is no
            // general rule: a call refused on a finished message returns STEP_ERROR and leaves
            // STEP_DONE stored.
            EXPECT_EQ(q->GetStep(), call.step) << "call " << i;
            // used is -7 if the call never wrote it. Converting a negative count to size_t would
            // wrap and send pos far outside the bytes.
            if (used > 0) pos += static_cast<std::size_t>(used);
        }
    }
}

// Which header fields can be read after a refusal depends on the reason. A bad count leaves them
// at zero, while an over-long enciphered body is refused after the fields have been stored.
TEST_F(Decoder, HeaderFieldsAfterRefusalAndAtHeaderEnd) {
    // A count above 128 takes nothing from the refused header.
    Bytes refused = Header(0x1111, 0x2222, 0, 129, 3);
    int used = -1;
    EXPECT_EQ(p->StreamIn(refused.data(), 11, &used), STEP_ERROR);
    EXPECT_EQ(p->GetCmd(), 0);
    EXPECT_EQ(p->GetParamCount(), 0);

    // An over-long enciphered body leaves its header readable.
    ParserPtr q = Fresh();
    // The flag 0x80 rather than 1 shows that a nonzero value other than 1 also counts as
    // enciphered, and that GetEncrypt gives the byte back as it came.
    Bytes big = Header(0x0304, 0x0506, 0x80, 2, 1024001);
    EXPECT_EQ(q->StreamIn(big.data(), 11, &used), STEP_ERROR);
    EXPECT_EQ(q->GetCmd(), 0x0304);
    EXPECT_EQ(q->GetSeq(), 0x0506);
    EXPECT_EQ(q->GetEncrypt(), 0x80);
    EXPECT_EQ(q->GetBodyLen(), 1024001u);

    // Count 3 with body length 0: the count is announced, no slot is filled.
    ParserPtr r = Fresh();
    Bytes empty = Concat(Header(9, 10, 0, 3, 0), {0x01, 0x01, 0x05});
    EXPECT_EQ(r->StreamIn(empty.data(), static_cast<int>(empty.size()), &used), STEP_DONE);
    EXPECT_EQ(used, 11);
    EXPECT_EQ(r->GetParamCount(), 3);
    unsigned char b = 0;
    // The announced count is no promise that the slots exist: GetParamCount says 3, yet the getter
    // finds nothing. The three bytes behind the header look like a byte record with id 1 and must
    // not be read as one.
    EXPECT_EQ(r->GetByteParam(1, &b), 0);
}

// StreamInEx does in one call what StreamIn needs three for here, and stops at the message's end.
// It takes 10017 bytes and leaves the 11 of the next header to the caller.
TEST_F(Decoder, StreamInExFeedsAChunkUntilTheMessageEnds) {
    const Bytes value = Pattern(10000, 3);
    Bytes m = Concat(Plain(1, 1, {LenRec(PT_DATA, 1, value)}), HeaderOnly11());
    int used = -1;
    EXPECT_EQ(p->StreamInEx(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    EXPECT_EQ(used, 10017);
    unsigned char* data = nullptr;
    ZELK_ULONG len = 0;
    ASSERT_EQ(p->GetDataParam(1, &data, &len), 1);
    ASSERT_EQ(len, 10000u);
    EXPECT_EQ(Bytes(data, data + len), value);

    // Without a used pointer it still feeds the chunk and returns the step.
    ParserPtr q = Fresh();
    // The two calls offer 5000 + 5017 = 10017 bytes, exactly the message. With no used pointer a
    // caller cannot learn how much was left over, so the chunks here end where the message does.
    EXPECT_EQ(q->StreamInEx(m.data(), 5000, nullptr), STEP_PARAM_VALUE);
    EXPECT_EQ(q->StreamInEx(m.data() + 5000, 5017, nullptr), STEP_DONE);
    EXPECT_EQ(Snapshot(*q), Snapshot(*p));

    // A chunk that ends inside the message: everything is taken, the step says where.
    ParserPtr r = Fresh();
    EXPECT_EQ(r->StreamInEx(m.data(), 9000, &used), STEP_PARAM_VALUE);
    EXPECT_EQ(used, 9000);
}

// A null pointer or a length of zero or less is refused without touching the object: STEP_ERROR is
// only the return value, and the stored step stays STEP_IDLE.
TEST_F(Decoder, CallsWithoutBytesChangeNothing) {
    Bytes m = Example33();
    int used = 1234;
    EXPECT_EQ(p->StreamIn(nullptr, 5, &used), STEP_ERROR);
    EXPECT_EQ(p->StreamIn(m.data(), 0, &used), STEP_ERROR);
    EXPECT_EQ(p->StreamIn(m.data(), -3, &used), STEP_ERROR);
    // StreamIn leaves used alone when it gets no bytes, whereas StreamInEx sets it to 0. A caller
    // that adds up used after StreamIn must therefore initialise it.
    EXPECT_EQ(used, 1234);
    EXPECT_EQ(p->GetStep(), STEP_IDLE);
    EXPECT_EQ(p->StreamInEx(nullptr, 5, &used), STEP_ERROR);
    EXPECT_EQ(used, 0);
    // The object still takes a message afterwards.
    EXPECT_EQ(p->StreamIn(m.data(), 33, &used), STEP_DONE);
}

// Both end states hold until a reset. Bytes offered in the meantime are refused with used 0, so
// the caller still has them for the next message.
TEST_F(Decoder, AFinishedOrFailedMessageTakesNoMoreBytes) {
    Bytes m = Concat(Example33(), HeaderOnly11());
    int used = -1;
    ASSERT_EQ(p->StreamIn(m.data(), 33, &used), STEP_DONE);
    const Decoded done = Snapshot(*p);
    used = -1;
    // The 11 bytes offered are a valid message, so the refusal comes from the object's state and
    // not from the bytes.
    EXPECT_EQ(p->StreamIn(m.data() + 33, 11, &used), STEP_ERROR);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(p->StreamInEx(m.data() + 33, 11, &used), STEP_ERROR);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(Snapshot(*p), done);  // still STEP_DONE, still readable

    ParserPtr q = Fresh();
    // The second record has type code 4, which the decoder does not accept, so the message fails
    // after its first record was stored.
    Bytes bad = Plain(1, 1, {ByteRec(1, 9), {{4, 2, 0}}});
    ASSERT_EQ(q->StreamIn(bad.data(), static_cast<int>(bad.size()), &used), STEP_ERROR);
    EXPECT_EQ(q->StreamIn(m.data(), 33, &used), STEP_ERROR);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(q->GetStep(), STEP_ERROR);
    // After a reset the object receives again.
    q->Reset(0);
    EXPECT_EQ(q->StreamIn(m.data(), 33, &used), STEP_DONE);
}

// Reset(1) keeps the parameters and makes the object ready again, and a host may also have built a
// table without receiving anything. In both situations the next incoming message must replace the
// old contents, not add to them.
TEST_F(Decoder, AMessageStartingInAnObjectThatHoldsParametersReplacesThem) {
    // The host's own file, named by a parameter the host built: releasing
    // the parameter must not touch the file.
    const std::string hostFile = dir.Path() + kSeparator + "host.bin";
    { std::ofstream(hostFile, std::ios::binary) << "host"; }
    const Bytes m = Example33();
    const Decoded expected = DecodeWhole(m);
    struct Case {
        const char* name;
        void (*prepare)(CParser&, const std::string&);
    };
    // Each prepare function leaves the object with parameters but not in the middle of a transfer.
    // The file name is used by the first case alone; the others take it so that the signatures
    // match.
    const Case cases[] = {
        {"a table the host built",
         [](CParser& q, const std::string& file) {
             q.SetHeader(3, 4, 1);
             q.AddStrParam(1, "kept");
             q.AddFileParam(2, file.c_str());
             q.AddDataParam(9, reinterpret_cast<const unsigned char*>("abcdef"), 6);
         }},
        {"a received message kept by Reset(1)",
         [](CParser& q, const std::string&) {
             Bytes first = Plain(8, 8, {StrRec(1, "first"), ByteRec(5, 5)});
             int used = 0;
             q.StreamIn(first.data(), static_cast<int>(first.size()), &used);
             q.Reset(1);
         }},
        {"a failed message kept by Reset(1)",
         [](CParser& q, const std::string&) {
             Bytes bad = Plain(8, 8, {ByteRec(5, 5), {{4, 2, 0}}, ByteRec(6, 6)});
             int used = 0;
             q.StreamIn(bad.data(), static_cast<int>(bad.size()), &used);
             q.Reset(1);
         }},
        {"a message sent and rewound",
         [](CParser& q, const std::string&) {
             q.SetHeader(3, 4, 0);
             q.AddWordParam(7, 7);
             unsigned char* piece = nullptr;
             int len = 0;
             q.StreamOut(&piece, &len);
             q.Reset(1);
         }},
    };
    for (const Case& c : cases) {
        // Chunks of one byte make the old table give way while the new header is still coming in
        // piece by piece; the full size does it within one call.
        for (std::size_t chunk : {std::size_t{1}, m.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            ParserPtr q = Fresh();
            c.prepare(*q, hostFile);
            // Proves that prepare left something to replace; with an empty table the checks below
            // would show nothing.
            ASSERT_NE(q->GetParamCount(), 0);
            std::vector<Call> calls = Feed(*q, m, {chunk});
            EXPECT_EQ(calls.back().step, STEP_DONE);
            EXPECT_EQ(Snapshot(*q), expected);  // nothing of the old table is left
            // The first case made hostFile a file parameter, so dropping the old table must leave
            // the file on disk with its contents.
            EXPECT_EQ(ReadFile(hostFile), (Bytes{'h', 'o', 's', 't'}));
        }
    }

    // An object in the middle of streaming out is not overwritten.
    ParserPtr q = Fresh();
    q->SetHeader(3, 4, 0);
    // 9000 value bytes do not fit in one outgoing piece, so the first StreamOut stops inside the
    // value and the object is busy when bytes arrive.
    const Bytes big = Pattern(9000, 4);
    q->AddDataParam(1, big.data(), static_cast<ZELK_ULONG>(big.size()));
    unsigned char* piece = nullptr;
    int len = 0;
    ASSERT_EQ(q->StreamOut(&piece, &len), STEP_PARAM_VALUE);
    Bytes copy = m;
    int used = -1;
    // The refusal must not disturb the sending: step, command and the 9000-byte parameter are
    // checked unchanged below.
    EXPECT_EQ(q->StreamIn(copy.data(), 33, &used), STEP_ERROR);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(q->GetStep(), STEP_PARAM_VALUE);
    EXPECT_EQ(q->GetCmd(), 3);
    unsigned char* data = nullptr;
    ZELK_ULONG length = 0;
    EXPECT_EQ(q->GetDataParam(1, &data, &length), 1);
    EXPECT_EQ(length, big.size());
}

// ---- values -------------------------------------------------------------------

TEST_F(Decoder, ValuesAsReceived) {
    // The first three GUID fields travel little-endian and the last eight bytes as they stand: 78
    // 56 34 12 becomes 0x12345678, BC 9A becomes 0x9ABC and F0 DE becomes 0xDEF0.
    const Bytes guid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                        1, 2, 3, 4, 5, 6, 7, 8};
    // A zero-length record comes first and an empty string last, so both ends of the table hold a
    // value with little or nothing in it. The string with id 3 is sent as two bytes without a
    // terminator.
    Bytes m = Plain(2, 3, {LenHead(PT_DATA, 1, 0), ByteRec(2, 0xFF), LenRec(PT_STR, 3, {'a', 'b'}),
                           LenRec(PT_GUID, 4, guid), LenRec(PT_VARIANT, 5, {1, 2, 3}),
                           DWordRec(6, 0xFFFFFFFFu), WordRec(7, 0x8001), StrRec(8, "")});
    int used = -1;
    ASSERT_EQ(p->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    EXPECT_EQ(used, static_cast<int>(m.size()));

    // data and len start with values other than the expected ones, so the null pointer and the 0
    // below must have been written by the getter. It still returns 1: an empty value is present,
    // not missing.
    unsigned char* data = reinterpret_cast<unsigned char*>(&used);
    ZELK_ULONG len = 99;
    EXPECT_EQ(p->GetDataParam(1, &data, &len), 1);  // length 0: no block
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(len, 0u);
    unsigned char b = 0;
    EXPECT_EQ(p->GetByteParam(2, &b), 1);  // the next record follows at once
    EXPECT_EQ(b, 0xFF);
    // A string whose peer sent no terminator still reads as a C string.
    char* s = nullptr;
    EXPECT_EQ(p->GetStrParam(3, &s), 1);
    EXPECT_STREQ(s, "ab");
    GUID g{};
    EXPECT_EQ(p->GetGuidParam(4, &g), 1);
    EXPECT_EQ(g.Data1, 0x12345678u);
    EXPECT_EQ(g.Data2, 0x9ABC);
    EXPECT_EQ(g.Data3, 0xDEF0);
    EXPECT_EQ(g.Data4[0], 1);
    EXPECT_EQ(g.Data4[7], 8);
    EXPECT_EQ(p->GetParamType(5), PT_VARIANT);
    ZELK_ULONG d = 0;
    EXPECT_EQ(p->GetDWordParam(6, &d), 1);
    EXPECT_EQ(d, 0xFFFFFFFFu);
    unsigned short w = 0;
    EXPECT_EQ(p->GetWordParam(7, &w), 1);
    EXPECT_EQ(w, 0x8001);
    EXPECT_EQ(p->GetStrParam(8, &s), 1);
    EXPECT_STREQ(s, "");
}

// A peer's GUID record carries whatever length it announces. Fewer than 16
// bytes are no GUID: the getter refuses them with a zero GUID rather than
// read past the peer's value; more give their first 16. A byte record follows
// each GUID, so that a getter reading on would find its bytes.
TEST_F(Decoder, GuidGetterTakesReceivedValuesOf16BytesOrMore) {
    const Bytes bytes16 = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        std::size_t length;
        int found;
    };
    // The lengths lie on both sides of the limit: 0 and 15 are refused, 16 and 17 are accepted.
    for (const Case& c : {Case{0, 0}, Case{15, 0}, Case{16, 1}, Case{17, 1}}) {
        Bytes value(bytes16.begin(), bytes16.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.length, 16)));
        // The 17th byte is 0xEE, which occurs nowhere in the expected GUID, so taking the wrong 16
        // bytes would show.
        if (c.length > 16) value.push_back(0xEE);
        ParserPtr q = NewParser();
        Bytes m = Plain(1, 1, {LenRec(PT_GUID, 4, value), ByteRec(5, 0xAA)});
        int used = -1;
        ASSERT_EQ(q->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_DONE) << c.length;
        // The record is stored under its type even when it is too short. The refusal comes from
        // the getter, not from the decoder, and the message still ends in STEP_DONE.
        ASSERT_EQ(q->GetParamType(4), PT_GUID) << c.length;
        GUID g;
        // Filled with 0x5A so that a refusal has to overwrite it: the comparison with an all-zero
        // GUID fails if the getter leaves the output alone.
        std::memset(&g, 0x5A, sizeof g);
        EXPECT_EQ(q->GetGuidParam(4, &g), c.found) << c.length;
        GUID want{};
        if (c.found) want = GUID{0x12345678u, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
        EXPECT_EQ(std::memcmp(&g, &want, sizeof g), 0) << c.length;
        unsigned char b = 0;
        EXPECT_EQ(q->GetByteParam(5, &b), 1) << c.length;
        EXPECT_EQ(b, 0xAA) << c.length;
    }
}

TEST_F(Decoder, IdsNeedNotBeUniqueAndSlotsFillInOrder) {
    // Two records share id 7 but differ in type. A lookup finds the first slot with the id, so the
    // dword cannot be reached until RemoveParam(7) has taken the byte record away.
    Bytes m = Plain(1, 1, {ByteRec(7, 1), DWordRec(7, 2), ByteRec(8, 3)});
    int used = -1;
    ASSERT_EQ(p->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    unsigned char b = 0;
    EXPECT_EQ(p->GetByteParam(7, &b), 1);
    EXPECT_EQ(b, 1);
    // One call removes one slot, not every parameter with this id; otherwise the dword would be
    // gone too.
    p->RemoveParam(7);
    ZELK_ULONG d = 0;
    EXPECT_EQ(p->GetDWordParam(7, &d), 1);
    EXPECT_EQ(d, 2u);
}

// ---- any split gives the same message ----------------------------------------

std::vector<Bytes> SmallMessages() {
    // Small enough to be cut at every position. Between them they cover the record types,
    // zero-length data and file records, and a string without a terminator. TruncatedMessagesWait
    // tells the header-only message by its size of 11, so another entry of that size would have to
    // be header-only as well.
    return {
        Example33(),
        HeaderOnly11(),
        Plain(0xFFFF, 0xFFFF, {LenHead(PT_DATA, 1, 0), ByteRec(2, 0), WordRec(3, 0xABCD)}),
        Plain(4, 5, {LenRec(PT_STR, 1, {'x', 'y'}), LenRec(PT_GUID, 2, Pattern(16, 9)),
                     LenRec(PT_DATA, 3, Pattern(300, 10)), DWordRec(4, 0x01020304)}),
        Plain(6, 7, {LenRec(PT_FILE, 1, Pattern(50, 11)), LenHead(PT_FILE, 2, 0), ByteRec(3, 3),
                     LenRec(PT_FILE, 4, Pattern(7, 12))}),
        Plain(8, 9, {LenRec(PT_VARIANT, 1, Pattern(24, 13)), StrRec(2, "hello"), StrRec(3, "")}),
    };
}

// A cut may fall inside the header, a record head, a length field or a value, and state must carry
// over between calls at each of those places.
TEST_F(Decoder, EverySplitPointDecodesLikeTheWholeMessage) {
    for (const Bytes& m : SmallMessages()) {
        const Decoded whole = DecodeWhole(m);
        ASSERT_EQ(whole.step, STEP_DONE);
        for (std::size_t cut = 1; cut < m.size(); ++cut) {
            ParserPtr q = Fresh();
            std::size_t total = 0;
            FeedCuts(*q, m, {cut}, &total);
            // Checked apart from the snapshot: a decoder could rebuild the message correctly and
            // still report a wrong byte count, which would put a host out of step with the stream.
            EXPECT_EQ(total, m.size()) << "cut " << cut;
            ASSERT_EQ(Snapshot(*q), whole) << "cut " << cut;
        }
        ParserPtr q = Fresh();
        std::size_t total = 0;
        std::vector<Call> calls = Feed(*q, m, {1}, &total);
        EXPECT_EQ(total, m.size());
        // No call may take zero bytes or ask for the same byte twice, so there are as many calls
        // as bytes.
        EXPECT_EQ(calls.size(), m.size());  // one byte taken by every call
        EXPECT_EQ(Snapshot(*q), whole) << "byte by byte";
    }
}

// Two cuts give a middle chunk that both starts and ends inside something, which a single cut
// cannot. For 33 bytes this makes 32 * 31 / 2 = 496 pairs.
TEST_F(Decoder, EveryPairOfSplitPointsDecodesTheWorkedExample) {
    const Bytes& m = Example33();
    const Decoded whole = DecodeWhole(m);
    for (std::size_t a = 1; a < m.size(); ++a) {
        for (std::size_t b = a + 1; b < m.size(); ++b) {
            ParserPtr q = Fresh();
            std::size_t total = 0;
            FeedCuts(*q, m, {a, b}, &total);
            EXPECT_EQ(total, m.size());
            ASSERT_EQ(Snapshot(*q), whole) << "cuts " << a << ", " << b;
        }
    }
}

TEST_F(Decoder, RandomChunkingOfLargeMessages) {
    // The values lie around the 4096 bytes one call takes (4090, 4096, 4097) or span several
    // calls, so the limit falls at varying places in heads and values.
    const std::vector<Bytes> large = {
        Plain(1, 2, {ByteRec(1, 1), LenRec(PT_DATA, 2, Pattern(10000, 20)), WordRec(3, 3),
                     LenRec(PT_FILE, 4, Pattern(20000, 21)), StrRec(5, std::string(5000, 'q')),
                     DWordRec(6, 6)}),
        Plain(3, 4, {LenRec(PT_DATA, 1, Pattern(4090, 22)), LenRec(PT_DATA, 2, Pattern(4096, 23)),
                     LenRec(PT_FILE, 3, Pattern(4097, 24)), ByteRec(4, 4)}),
    };
    // A fixed seed repeats the same chunk sizes on each run with the same standard library, so a
    // failing round can be reproduced.
    std::mt19937 rng(1234);
    for (const Bytes& m : large) {
        const Decoded whole = DecodeWhole(m);
        ASSERT_EQ(whole.step, STEP_DONE);
        for (int round = 0; round < 40; ++round) {
            // Even rounds use chunks of up to 64 bytes, odd rounds chunks of up to 9000, which may
            // exceed what one call takes.
            std::uniform_int_distribution<std::size_t> size(1, round % 2 == 0 ? 64 : 9000);
            // 64 chunks of at most 64 bytes cover no more than 4096 bytes, less than either
            // message, so Feed has to go through the list again.
            std::vector<std::size_t> sizes(64);
            for (auto& s : sizes) s = size(rng);
            ParserPtr q = Fresh();
            std::size_t total = 0;
            // The extra header gives the decoder something to overrun into: total must still be
            // the length of m alone.
            Feed(*q, Concat(m, HeaderOnly11()), sizes, &total);
            EXPECT_EQ(total, m.size()) << "round " << round;
            ASSERT_EQ(Snapshot(*q), whole) << "round " << round;
        }
    }
}

// ---- hostile input ------------------------------------------------------------

TEST_F(Decoder, TypeCodesOutsideTheTableRefuseTheMessage) {
    for (int codeValue : {0, 4, 15, 21, 255}) {
        const auto code = static_cast<unsigned char>(codeValue);
        SCOPED_TRACE(static_cast<int>(code));
        // Eight bytes long, so a decoder that took the code for a known type would find value
        // bytes to go on with. The valid byte record behind it must not revive the message either.
        Record bad{{code, 2, 0, 0, 0, 0, 0, 0}};
        Bytes m = Plain(1, 1, {ByteRec(1, 0x33), bad, ByteRec(3, 3)});
        ParserPtr q = Fresh();
        int used = -1;
        EXPECT_EQ(q->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_ERROR);
        // A refusal inside the body reports the whole chunk as used, here 11 + 3 + 8 + 3 = 25
        // bytes, unlike a refused header, which reports 0.
        EXPECT_EQ(used, static_cast<int>(m.size()));
        EXPECT_EQ(q->GetStep(), STEP_ERROR);
        unsigned char b = 0;
        EXPECT_EQ(q->GetByteParam(1, &b), 1);  // the slot filled before keeps its value
        EXPECT_EQ(b, 0x33);

        // As the first record, and arriving byte by byte.
        ParserPtr r = Fresh();
        Bytes first = Plain(1, 1, {bad});
        std::vector<Call> calls = Feed(*r, first, {1});
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().step, STEP_ERROR);
        // 13 is the 11-byte header plus type and id. The type byte alone does not trigger the
        // refusal.
        EXPECT_EQ(calls.size(), 13u);  // refused as soon as the type and id are in
    }
}

TEST_F(Decoder, ValuesLongerThanTheLimitRefuseTheMessage) {
    for (unsigned char type : {PT_DATA, PT_VARIANT, PT_GUID, PT_STR}) {
        SCOPED_TRACE(static_cast<int>(type));
        // Only the record head is sent, so the refusal rests on the announced length, before any
        // value byte arrives.
        Bytes over = Plain(1, 1, {LenHead(type, 1, MAX_BODY_LEN + 1)});
        ParserPtr q = Fresh();
        int used = -1;
        EXPECT_EQ(q->StreamIn(over.data(), static_cast<int>(over.size()), &used), STEP_ERROR);
        // The largest 32-bit length would be -1 if read as signed, and would then pass a plain
        // upper-limit check.
        Bytes huge = Plain(1, 1, {LenHead(type, 1, 0xFFFFFFFFu)});
        ParserPtr r = Fresh();
        EXPECT_EQ(r->StreamIn(huge.data(), static_cast<int>(huge.size()), &used), STEP_ERROR);

        // The limit is inclusive: a value of exactly MAX_BODY_LEN is accepted and the decoder
        // waits for its bytes.
        Bytes limit = Plain(1, 1, {LenHead(type, 1, MAX_BODY_LEN)});
        ParserPtr s = Fresh();
        EXPECT_EQ(s->StreamIn(limit.data(), static_cast<int>(limit.size()), &used), STEP_PARAM_VALUE);
        EXPECT_EQ(used, static_cast<int>(limit.size()));
    }
    // File contents have no such limit: they go to disk as they come.
    Bytes file = Plain(1, 1, {LenHead(PT_FILE, 1, 0xFFFFFFFFu)});
    int used = -1;
    EXPECT_EQ(p->StreamIn(file.data(), static_cast<int>(file.size()), &used), STEP_PARAM_VALUE);
}

TEST_F(Decoder, TruncatedMessagesWait) {
    std::vector<Bytes> messages = SmallMessages();
    // Adds a value longer than one StreamIn call takes, so that prefixes also end after several
    // inner rounds of StreamInEx.
    messages.push_back(Plain(1, 1, {LenRec(PT_DATA, 1, Pattern(5000, 30)), ByteRec(2, 2)}));
    for (const Bytes& m : messages) {
        for (std::size_t n = 1; n < m.size(); ++n) {
            ParserPtr q = Fresh();
            int used = -1;
            int step = q->StreamInEx(m.data(), static_cast<int>(n), &used);
            // A prefix of the header-only message is never longer than 10 bytes, so the decoder
            // has to stay at STEP_IDLE. In the longer messages a prefix may also end in a record,
            // so there the test merely rules out failure and a premature end.
            if (m.size() == 11) {
                ASSERT_EQ(step, STEP_IDLE);
            } else {
                ASSERT_NE(step, STEP_ERROR) << "prefix " << n;
                ASSERT_NE(step, STEP_DONE) << "prefix " << n;
            }
            ASSERT_EQ(used, static_cast<int>(n)) << "prefix " << n;
            ASSERT_EQ(q->GetStep(), step);
        }
    }
}

// ---- received files -------------------------------------------------------------

bool IsReceivedName(const std::string& name, const std::string& directory) {
    // A received file's name is the directory, one separator and 15 letters from A to Z, which
    // makes 16 characters after the directory.
    if (name.size() != directory.size() + 16) return false;
    if (name.compare(0, directory.size(), directory) != 0) return false;
    // The separator is expected right behind the directory string, even if that string already
    // ends in one.
    if (name[directory.size()] != kSeparator) return false;
    for (std::size_t i = directory.size() + 1; i < name.size(); ++i) {
        if (name[i] < 'A' || name[i] > 'Z') return false;
    }
    return true;
}

TEST_F(Decoder, AReceivedFileGrowsWithEveryChunkAndHoldsExactlyTheValue) {
    const Bytes contents = Pattern(10000, 40);
    // The message has 11 + 6 + 10000 + 3 = 10020 bytes, so it takes eleven chunks. The first
    // carries 983 file bytes and the last, of 20 bytes, the final 17, so no chunk passes without
    // adding to the file.
    Bytes m = Plain(1, 1, {LenRec(PT_FILE, 9, contents), ByteRec(2, 2)});
    std::size_t pos = 0;
    std::string name;
    std::uintmax_t lastSize = 0;
    int step = STEP_IDLE;
    while (pos < m.size()) {
        int used = -1;
        const int n = static_cast<int>(std::min<std::size_t>(1000, m.size() - pos));
        step = p->StreamInEx(m.data() + pos, n, &used);
        ASSERT_EQ(used, n);
        pos += static_cast<std::size_t>(used);
        char* fileName = nullptr;
        // The name can be read while the file is still arriving. The null check is there because a
        // file parameter without contents has no name.
        if (p->GetFileParam(9, &fileName) == 1 && fileName != nullptr) {
            name = fileName;
            std::uintmax_t size = std::filesystem::file_size(name);
            // The size is read from disk after each call, so the bytes must have reached the file
            // by then and not wait in a buffer until the end.
            EXPECT_GT(size, lastSize) << "after " << pos << " bytes";
            lastSize = size;
        }
    }
    ASSERT_EQ(step, STEP_DONE);
    EXPECT_TRUE(IsReceivedName(name, dir.Path())) << name;
    EXPECT_EQ(ReadFile(name), contents);
    EXPECT_EQ(dir.Files().size(), 1u);
#if !defined(_WIN32)
    // On POSIX systems the file is readable and writable by its owner alone, whatever the umask
    // would have allowed.
    auto perms = std::filesystem::status(name).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    // The file stays for the host when the message is released.
    p.reset();
    EXPECT_TRUE(std::filesystem::exists(name));
}

TEST_F(Decoder, AnEmptyFileRecordCreatesNoFile) {
    Bytes m = Plain(1, 1, {LenHead(PT_FILE, 1, 0), ByteRec(2, 2)});
    int used = -1;
    ASSERT_EQ(p->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    // Starts as a non-null pointer, so the null below proves that the getter wrote it. The
    // parameter exists (the result is 1) but has no file.
    char* name = reinterpret_cast<char*>(&used);
    EXPECT_EQ(p->GetFileParam(1, &name), 1);
    EXPECT_EQ(name, nullptr);
    EXPECT_TRUE(dir.Files().empty());
}

TEST_F(Decoder, FileNamesGetTheirOwnSeparatorEvenAfterOneInTheDirectory) {
    // The parser does not look for a trailing separator, so the names contain two in a row, which
    // still lead to the same directory.
    const std::string withSeparator = dir.Path() + kSeparator;
    p->SetTempPath(withSeparator.c_str());
    Bytes m = Plain(1, 1, {LenRec(PT_FILE, 1, {1, 2, 3}), LenRec(PT_FILE, 2, {4})});
    int used = -1;
    ASSERT_EQ(p->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    char* a = nullptr;
    char* b = nullptr;
    ASSERT_EQ(p->GetFileParam(1, &a), 1);
    ASSERT_EQ(p->GetFileParam(2, &b), 1);
    EXPECT_TRUE(IsReceivedName(a, withSeparator)) << a;
    EXPECT_TRUE(IsReceivedName(b, withSeparator)) << b;
    // Both files come from one message and one directory, so their names have to differ or the
    // second would take the place of the first.
    EXPECT_STRNE(a, b);
    EXPECT_EQ(ReadFile(a), (Bytes{1, 2, 3}));
    EXPECT_EQ(ReadFile(b), (Bytes{4}));
}

// A directory under the scratch directory whose path is exactly length characters.
std::string DirectoryOfLength(const std::string& base, std::size_t length) {
    std::string path = base;
    while (path.size() < length) {
        // Path components are limited in length on common file systems, so the path grows in steps
        // of at most 100 letters plus a separator.
        std::size_t segment = std::min<std::size_t>(100, length - path.size() - 1);
        // Example: at 141 characters with 243 wanted, a segment of 100 would leave one character,
        // enough for a separator but not for a name. With 99 the path reaches 241, and the next
        // round adds a separator and one letter. The base must be at least two characters shorter
        // than length for this to work out.
        if (length - path.size() - 1 - segment == 1) --segment;  // never leave a lone separator
        path += kSeparator;
        path += std::string(segment, 'd');
    }
    std::filesystem::create_directories(path);
    return path;
}

TEST_F(Decoder, TheDirectoryLengthDecidesWhetherAFileCanBeNamed) {
    Bytes m = Plain(1, 1, {LenRec(PT_FILE, 1, {7, 7})});
    const std::string fits = DirectoryOfLength(dir.Path() + kSeparator + "a", 243);
    const std::string tooLong = DirectoryOfLength(dir.Path() + kSeparator + "b", 244);
    // A base already longer than the target would come back unchanged, so the lengths are checked
    // before anything is concluded from them.
    ASSERT_EQ(fits.size(), 243u);
    ASSERT_EQ(tooLong.size(), 244u);

    p->SetTempPath(fits.c_str());
    int used = -1;
    ASSERT_EQ(p->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    char* name = nullptr;
    ASSERT_EQ(p->GetFileParam(1, &name), 1);
    // 243 + 1 separator + 15 letters = 259 characters, or 260 with the terminator. One more
    // character in the directory is too many, as the next part shows.
    EXPECT_EQ(std::strlen(name), 259u);
    EXPECT_EQ(ReadFile(name), (Bytes{7, 7}));

    ParserPtr q = Fresh();
    q->SetTempPath(tooLong.c_str());
    EXPECT_EQ(q->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_ERROR);
    // The message fails before a file is created, so no shortened or partly built name is left
    // behind.
    EXPECT_TRUE(std::filesystem::is_empty(tooLong));
    // A file record of length 0 needs no name.
    Bytes empty = Plain(1, 1, {LenHead(PT_FILE, 1, 0)});
    ParserPtr r = Fresh();
    r->SetTempPath(tooLong.c_str());
    EXPECT_EQ(r->StreamIn(empty.data(), static_cast<int>(empty.size()), &used), STEP_DONE);
}

TEST_F(Decoder, AFileWhoseDirectoryIsMissingFailsTheMessage) {
    p->SetTempPath((dir.Path() + kSeparator + "missing").c_str());
    Bytes m = Plain(1, 1, {ByteRec(1, 1), LenRec(PT_FILE, 2, {1})});
    int used = -1;
    EXPECT_EQ(p->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_ERROR);
    // As with other refusals inside the body, the whole chunk counts as used: 11 + 3 + 7 = 21
    // bytes.
    EXPECT_EQ(used, static_cast<int>(m.size()));
    char* name = nullptr;
    EXPECT_EQ(p->GetFileParam(2, &name), 0);  // the refused record filled no slot
}

TEST_F(Decoder, OnlyFilesThatArrivedWholeStay) {
    const Bytes whole = Pattern(100, 50);
    // A message that fails after one file arrived whole: that file stays.
    {
        // The second record's type, 21, is refused after the first file has been completed.
        Bytes m = Plain(1, 1, {LenRec(PT_FILE, 1, whole), {{21, 2}}});
        ParserPtr q = Fresh();
        int used = -1;
        ASSERT_EQ(q->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_ERROR);
        std::vector<std::string> files = dir.Files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ReadFile(files[0]), whole);
        // Removed by hand because the blocks below count the files in the same directory.
        std::filesystem::remove(files[0]);
    }
    // A message abandoned inside its second file: the reset deletes only that one.
    for (int keep : {0, 1}) {
        // The second file starts after 11 + 6 + 100 + 6 = 123 bytes, so the 3000 bytes fed below
        // leave it with 2877 of its 5000. Both forms of Reset must delete it, including the one
        // that keeps the parameters.
        Bytes m = Plain(1, 1, {LenRec(PT_FILE, 1, whole), LenRec(PT_FILE, 2, Pattern(5000, 51))});
        ParserPtr q = Fresh();
        int used = -1;
        ASSERT_EQ(q->StreamInEx(m.data(), 3000, &used), STEP_PARAM_VALUE);
        ASSERT_EQ(dir.Files().size(), 2u);
        char* first = nullptr;
        ASSERT_EQ(q->GetFileParam(1, &first), 1);
        // Copied into a string before the reset, because the pointer belongs to the message that
        // the reset is about to give up.
        const std::string kept = first;
        q->Reset(keep);
        std::vector<std::string> files = dir.Files();
        ASSERT_EQ(files.size(), 1u) << "Reset(" << keep << ")";
        EXPECT_EQ(files[0], kept);
        EXPECT_EQ(ReadFile(kept), whole);
        std::filesystem::remove(kept);
    }
    // And when the object is released instead.
    {
        Bytes m = Plain(1, 1, {LenRec(PT_FILE, 1, Pattern(5000, 52))});
        ParserPtr q = Fresh();
        int used = -1;
        // 2000 - 17 = 1983 of the 5000 bytes are on disk when the object is released.
        ASSERT_EQ(q->StreamIn(m.data(), 2000, &used), STEP_PARAM_VALUE);
        ASSERT_EQ(dir.Files().size(), 1u);
        q.reset();
        EXPECT_TRUE(dir.Files().empty());
    }
}

// One object goes through the whole stream, so state left by one message (a file, a string, a
// count) would show up in the snapshot of the next.
TEST_F(Decoder, AnObjectReceivesMessageAfterMessageWithResets) {
    std::vector<Bytes> messages = SmallMessages();
    Bytes stream;
    for (const Bytes& m : messages) stream = Concat(stream, m);
    std::size_t pos = 0;
    for (const Bytes& m : messages) {
        int used = -1;
        // The call is offered everything that is left, including the messages behind, and has to
        // stop exactly at the end of its own.
        ASSERT_EQ(p->StreamInEx(stream.data() + pos, static_cast<int>(stream.size() - pos), &used),
                  STEP_DONE);
        ASSERT_EQ(used, static_cast<int>(m.size()));
        // The snapshot has to come before Reset(0), which clears the message; without that reset
        // the next StreamInEx would be refused.
        EXPECT_EQ(Snapshot(*p), DecodeWhole(m));
        pos += m.size();
        p->Reset(0);
    }
}

}  // namespace
