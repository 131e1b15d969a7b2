// An enciphered message streamed out again from the same object: sent to a
// second peer, or a received enciphered message echoed back. The object
// already holds a block from the first time (the enciphered message, or the
// deciphered plain text); each new message must take its place, not sit
// beside it. Live blocks are counted before and after.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ZelkParser.h"
#include "decoder_fixtures.h"
#include "parser_handle.h"
#include "runtime/pools.h"

using namespace zelk_test;

namespace {

const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

void BuildEnciphered(CParser& p) {
    p.SetKey(kKey);
    p.SetHeader(0x0A0B, 3, 1);
    p.AddByteParam(1, 0x2A);
    p.AddStrParam(2, "kept secret");
    const Bytes value = Pattern(3000, 4);
    p.AddDataParam(3, value.data(), static_cast<ZELK_ULONG>(value.size()));
}

// What a receiver holding the key reads from message: the header and the
// parameters.
Decoded Received(const Bytes& message) {
    ParserPtr q = NewParser();
    q->SetKey(kKey);
    int used = -1;
    EXPECT_EQ(q->StreamInEx(message.data(), static_cast<int>(message.size()), &used), STEP_DONE);
    EXPECT_EQ(used, static_cast<int>(message.size()));
    return Snapshot(*q);
}

TEST(ResendBlocks, AnEncipheredMessageSentAgainHoldsOneBlock) {
    const std::size_t base = zelk::testing::LiveMemoryBlocks();
    {
        ParserPtr p = NewParser();
        BuildEnciphered(*p);
        const Bytes first = StreamAll(*p);
        ASSERT_FALSE(first.empty());
        const Decoded sent = Received(first);
        const std::size_t afterFirst = zelk::testing::LiveMemoryBlocks();
        // A second peer: the call after STEP_DONE builds the message anew,
        // and so does one after Reset(1); each time in place of the last.
        for (int round = 0; round < 3; ++round) {
            if (round == 2) p->Reset(1);
            const Bytes again = StreamAll(*p);
            ASSERT_EQ(again.size(), first.size()) << round;
            EXPECT_NE(again, first) << round;  // fresh filler each time
            EXPECT_TRUE(Received(again) == sent) << round;
            EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), afterFirst) << round;
        }
    }
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
}

TEST(ResendBlocks, AReceivedEncipheredMessageEchoedHoldsOneBlock) {
    ParserPtr sender = NewParser();
    BuildEnciphered(*sender);
    const Bytes message = StreamAll(*sender);
    ASSERT_FALSE(message.empty());
    const Decoded sent = Received(message);

    const std::size_t base = zelk::testing::LiveMemoryBlocks();
    {
        ParserPtr p = NewParser();
        p->SetKey(kKey);
        const std::size_t empty = zelk::testing::LiveMemoryBlocks();
        // Echoed twice: straight from STEP_DONE, as a relay does, then
        // after Reset(1), as a host that reads first does.
        for (int round = 0; round < 2; ++round) {
            p->Reset(0);
            int used = -1;
            ASSERT_EQ(p->StreamInEx(message.data(), static_cast<int>(message.size()), &used), STEP_DONE);
            // The received message's blocks: a block per value and the
            // deciphered plain text.
            const std::size_t received = zelk::testing::LiveMemoryBlocks();
            EXPECT_GT(received, empty);
            if (round == 1) p->Reset(1);
            const Bytes echo = StreamAll(*p);
            ASSERT_EQ(echo.size(), message.size()) << round;
            EXPECT_TRUE(Received(echo) == sent) << round;
            // Streaming out holds at most one block more than the received
            // message (the enciphered block); a second send reuses it.
            const std::size_t afterEcho = zelk::testing::LiveMemoryBlocks();
            EXPECT_LE(afterEcho, received + 1) << round;
            const Bytes again = StreamAll(*p);
            EXPECT_TRUE(Received(again) == sent) << round;
            EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), afterEcho) << round;
        }
        // Reset(0) frees the message; the object may keep its stream
        // buffer for the next one, which FreeParser returns.
        p->Reset(0);
        EXPECT_LE(zelk::testing::LiveMemoryBlocks(), empty + 1);
    }
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
}

}  // namespace
