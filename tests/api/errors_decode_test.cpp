// Why receiving failed: every cause a host can meet through StreamIn and
// StreamInEx, with the reason GetErrorCode gives and the offset (from the
// message's start byte) of the field that failed. Each wire cause is fed
// whole and one byte per call: the offset must not depend on where the
// chunks were cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ZelkParser.h>

#include "decoder_fixtures.h"
#include "parser_handle.h"

using namespace zelk_test;

namespace {

unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
unsigned char kOtherKey[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// The worked example sent enciphered under kKey: a real enciphered block.
Bytes EncipheredExample() {
    ParserPtr s = NewParser();
    s->SetKey(kKey);
    s->SetHeader(0x0102, 7, 1);
    s->AddByteParam(1, 0x2A);
    s->AddStrParam(4, "hi");
    unsigned char* piece = nullptr;
    int len = 0;
    EXPECT_EQ(s->StreamOut(&piece, &len), STEP_DONE);
    return Bytes(piece, piece + len);
}

struct Cause {
    const char* name;
    Bytes bytes;
    int code;
    ZELK_ULONG offset;
    unsigned char* key = kKey;
    bool missingDirectory = false;
};

class ErrorsDecode : public ::testing::Test {
protected:
    ParserPtr Receiver(const Cause& c) {
        ParserPtr q = NewParser();
        q->SetKey(c.key);
        q->SetTempPath(c.missingDirectory ? (dir.Path() + kSeparator + "missing").c_str() : dir.Path().c_str());
        return q;
    }
    ScratchDir dir;
};

TEST_F(ErrorsDecode, EachCauseGivesItsCodeAndTheOffsetOfItsField) {
    const Bytes example = EncipheredExample();
    Bytes countTooHigh = example;
    countTooHigh[6] = 3;  // the block holds two records
    // A byte record (bytes 11-13) ahead of the failing record at 14.
    auto afterByte = [](const Record& r) {
        return Plain(1, 1, {ByteRec(1, 1), r, ByteRec(3, 3)});
    };
    const std::vector<Cause> causes = {
        {"first byte not the start byte", Concat({0x03}, Bytes(10, 0)), ZELK_E_BAD_START, 0},
        {"parameter count 129", Concat(Header(1, 1, 0, 129, 3), Body({ByteRec(1, 1)})), ZELK_E_BAD_COUNT, 6},
        {"enciphered body above the limit", Header(1, 1, 1, 1, MAX_BODY_LEN + 1), ZELK_E_TOO_LONG, 7},
        {"data value above the limit", afterByte(LenHead(PT_DATA, 2, MAX_BODY_LEN + 1)), ZELK_E_TOO_LONG, 16},
        {"string value above the limit", afterByte(LenHead(PT_STR, 2, 0xFFFFFFFFu)), ZELK_E_TOO_LONG, 16},
        {"type code 0", afterByte({{0, 2, 0}}), ZELK_E_BAD_TYPE, 14},
        {"type code 4", afterByte({{4, 2, 0}}), ZELK_E_BAD_TYPE, 14},
        {"type code 21", afterByte({{21, 2, 0, 0, 0, 0}}), ZELK_E_BAD_TYPE, 14},
        {"type code 255 as the first record", Plain(1, 1, {{{255, 1}}}), ZELK_E_BAD_TYPE, 11},
        {"enciphered block not a multiple of 8", Concat(Header(1, 1, 1, 1, 15), Pattern(15)), ZELK_E_BAD_CIPHER,
         11},
        {"enciphered block under another key", example, ZELK_E_BAD_CIPHER, 11, kOtherKey},
        {"deciphered body short of its records", countTooHigh, ZELK_E_SHORT_BODY, 11 + 3 + 9},
        {"received file in a missing directory", afterByte(LenRec(PT_FILE, 2, {1, 2})), ZELK_E_FILE_CREATE, 14,
         kKey, true},
    };
    for (const Cause& c : causes) {
        for (std::size_t chunk : {c.bytes.size(), std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            ParserPtr q = Receiver(c);
            std::vector<Call> calls = Feed(*q, c.bytes, {chunk});
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().step, STEP_ERROR);
            EXPECT_EQ(q->GetStep(), STEP_ERROR);
            EXPECT_EQ(q->GetErrorCode(), c.code) << ZelkErrorText(q->GetErrorCode());
            EXPECT_EQ(q->GetErrorOffset(), c.offset);
        }
    }
    EXPECT_TRUE(dir.Files().empty());
}

TEST_F(ErrorsDecode, RefusedCallsSayWhy) {
    Bytes m = Example33();
    int used = 5;
    struct Row {
        const char* name;
        int (*call)(CParser&, Bytes&, int*);
    };
    const Row badArguments[] = {
        {"StreamIn, null data", [](CParser& q, Bytes&, int* u) { return q.StreamIn(nullptr, 3, u); }},
        {"StreamIn, length 0", [](CParser& q, Bytes& b, int* u) { return q.StreamIn(b.data(), 0, u); }},
        {"StreamIn, negative length", [](CParser& q, Bytes& b, int* u) { return q.StreamIn(b.data(), -1, u); }},
        {"StreamIn, null used", [](CParser& q, Bytes& b, int*) { return q.StreamIn(b.data(), 3, nullptr); }},
        {"StreamInEx, null data", [](CParser& q, Bytes&, int* u) { return q.StreamInEx(nullptr, 3, u); }},
        {"StreamInEx, length 0", [](CParser& q, Bytes& b, int* u) { return q.StreamInEx(b.data(), 0, u); }},
    };
    for (const Row& r : badArguments) {
        SCOPED_TRACE(r.name);
        ParserPtr q = NewParser();
        EXPECT_EQ(r.call(*q, m, &used), STEP_ERROR);
        EXPECT_EQ(q->GetErrorCode(), ZELK_E_BAD_ARGUMENT);
        EXPECT_EQ(q->GetErrorOffset(), 0u);
        EXPECT_EQ(q->GetStep(), STEP_IDLE);  // the object still takes a message
        EXPECT_EQ(q->StreamIn(m.data(), 33, &used), STEP_DONE);
        EXPECT_EQ(q->GetErrorCode(), ZELK_E_NONE);  // a completed message clears the reason
    }

    // After the end, after a failure, and while streaming out: STATE.
    ParserPtr done = NewParser();
    ASSERT_EQ(done->StreamIn(m.data(), 33, &used), STEP_DONE);
    ParserPtr failed = NewParser();
    Bytes bad = Plain(1, 1, {{{4, 1}}});
    ASSERT_EQ(failed->StreamIn(bad.data(), static_cast<int>(bad.size()), &used), STEP_ERROR);
    ParserPtr sending = NewParser();
    sending->SetHeader(1, 1, 0);
    const Bytes big = Pattern(5000);
    sending->AddDataParam(1, big.data(), static_cast<ZELK_ULONG>(big.size()));
    unsigned char* piece = nullptr;
    int len = 0;
    ASSERT_EQ(sending->StreamOut(&piece, &len), STEP_PARAM_VALUE);
    for (CParser* q : {done.get(), failed.get(), sending.get()}) {
        const int step = q->GetStep();
        used = 5;
        EXPECT_EQ(q->StreamIn(m.data(), 33, &used), STEP_ERROR);
        EXPECT_EQ(used, 0);
        EXPECT_EQ(q->GetErrorCode(), ZELK_E_STATE);
        EXPECT_EQ(q->GetStep(), step);
        EXPECT_EQ(q->StreamInEx(m.data(), 33, &used), STEP_ERROR);
        EXPECT_EQ(q->GetErrorCode(), ZELK_E_STATE);
    }
    // Reset(0) clears the reason with the message.
    failed->Reset(0);
    EXPECT_EQ(failed->GetErrorCode(), ZELK_E_NONE);
}

TEST_F(ErrorsDecode, AReasonStaysUntilAMessageCompletes) {
    // A message that waits for more bytes keeps the last reason; the one that
    // completes clears it.
    ParserPtr q = NewParser();
    int used = 0;
    EXPECT_EQ(q->StreamIn(nullptr, 1, &used), STEP_ERROR);
    Bytes m = Example33();
    EXPECT_EQ(q->StreamIn(m.data(), 20, &used), STEP_PARAM_VALUE);
    EXPECT_EQ(q->GetErrorCode(), ZELK_E_BAD_ARGUMENT);
    EXPECT_EQ(q->StreamIn(m.data() + 20, 13, &used), STEP_DONE);
    EXPECT_EQ(q->GetErrorCode(), ZELK_E_NONE);
    EXPECT_EQ(q->GetErrorOffset(), 0u);
}

}  // namespace
