// A value shows only the bytes that arrived, while it is still arriving and
// once a message stops inside it (abandoned by Reset(1), or failed by
// Exchange): value blocks are allocated at the announced length, so the rest
// would be whatever the pool block held before, such as an earlier message's
// value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <ZelkParser.h>

#include "decoder_fixtures.h"
#include "parser_handle.h"

using namespace zelk_test;

namespace {

constexpr std::size_t kAnnounced = 100000;

// Fills the pool's block of that size with a value the next message must
// never show: a whole message received and released.
void LeaveOldBytesInThePool() {
    const Bytes old(kAnnounced, 0xEE);
    const Bytes m = Plain(1, 1, {LenRec(PT_DATA, 1, old)});
    ParserPtr q = NewParser();
    int used = 0;
    ASSERT_EQ(q->StreamInEx(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
}

// The head of a one-parameter message announcing kAnnounced value bytes of
// the type, and the first `arrived` of them.
Bytes CutMessage(unsigned char type, std::size_t arrived) {
    Bytes value = Pattern(kAnnounced, 9);
    for (auto& b : value) b = static_cast<unsigned char>(b | 1);  // no zero byte inside a string
    Bytes m = Concat(Header(1, 1, 0, 1, static_cast<uint32_t>(6 + kAnnounced)), LenHead(type, 1, kAnnounced).bytes);
    m.insert(m.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(arrived));
    return m;
}

// What the host sees of parameter 1: its length and bytes, read as the type.
Bytes Shown(CParser& q, unsigned char type) {
    if (type == PT_STR) {
        char* s = nullptr;
        EXPECT_EQ(q.GetStrParam(1, &s), 1);
        return Bytes(s, s + std::strlen(s));
    }
    unsigned char* data = nullptr;
    ZELK_ULONG length = 12345;
    EXPECT_EQ(q.GetDataParam(1, &data, &length), 1);
    EXPECT_EQ(data == nullptr, length == 0);
    return data == nullptr ? Bytes{} : Bytes(data, data + length);
}

TEST(DecoderPartial, AnAbandonedOrFailedValueShowsOnlyWhatArrived) {
    struct Ending {
        const char* name;
        void (*end)(ParserPtr& q);  // leaves the message to read in q
    };
    const Ending endings[] = {
        {"abandoned by Reset(1)", [](ParserPtr& q) { q->Reset(1); }},
        {"taken away by Exchange",
         [](ParserPtr& q) {
             ParserPtr other = NewParser();
             q->Exchange(other.get());
             EXPECT_EQ(q->GetStep(), STEP_ERROR);
             q = std::move(other);
         }},
    };
    for (const Ending& e : endings) {
        for (unsigned char type : {PT_DATA, PT_STR}) {
            for (std::size_t arrived : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{99999}}) {
                SCOPED_TRACE(std::string(e.name) + ", type " + std::to_string(type) + ", " +
                             std::to_string(arrived) + " bytes");
                LeaveOldBytesInThePool();
                const Bytes m = CutMessage(type, arrived);
                ParserPtr q = NewParser();
                int used = 0;
                ASSERT_EQ(q->StreamInEx(m.data(), static_cast<int>(m.size()), &used),
                          STEP_PARAM_VALUE);
                e.end(q);
                const Bytes expected(m.begin() + 17, m.end());
                EXPECT_EQ(Shown(*q, type), expected);
            }
        }
    }
}

// The copy of q, streamed out: what a host that copies a message mid-receive
// would send on.
Bytes CopySent(CParser& q) {
    ParserPtr copy = NewParser();
    *copy = q;
    const std::vector<Piece> pieces = StreamPieces(*copy);
    for (const Piece& piece : pieces) EXPECT_NE(piece.step, STEP_ERROR);
    return Joined(pieces);
}

TEST(DecoderPartial, AValueStillArrivingShowsAndCopiesOnlyWhatArrived) {
    // Each way value bytes come in: the message's first chunk, a one-byte
    // chunk inside the value, chunks of a few dozen bytes, a long run of
    // whole calls' worth, and the end.
    for (unsigned char type : {PT_DATA, PT_STR, PT_VARIANT}) {
        for (std::size_t arrived : {std::size_t{0}, std::size_t{1}, std::size_t{50}, std::size_t{99999}}) {
            SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(arrived) + " bytes");
            LeaveOldBytesInThePool();
            const Bytes whole = CutMessage(type, kAnnounced);
            const std::size_t head = 17;
            ParserPtr q = NewParser();
            int used = 0;
            std::size_t fed = head + arrived;
            ASSERT_EQ(q->StreamInEx(whole.data(), static_cast<int>(fed), &used), STEP_PARAM_VALUE);
            const auto check = [&](std::size_t upTo) {
                const Bytes got(whole.begin() + head, whole.begin() + static_cast<std::ptrdiff_t>(upTo));
                if (type != PT_VARIANT) {
                    EXPECT_EQ(Shown(*q, type), got);
                }
                EXPECT_EQ(CopySent(*q), Plain(1, 1, {LenRec(type, 1, got)}));
                EXPECT_EQ(q->GetStep(), STEP_PARAM_VALUE);  // copying leaves the receive going
            };
            check(fed);
            if (fed + 1 < whole.size()) {
                ASSERT_EQ(q->StreamIn(whole.data() + fed, 1, &used), STEP_PARAM_VALUE);
                ++fed;
                check(fed);
            }
            // Chunks of a few dozen bytes, copied by overlapping blocks.
            for (std::size_t n : {std::size_t{33}, std::size_t{47}, std::size_t{64}}) {
                if (fed + n >= whole.size()) break;
                ASSERT_EQ(q->StreamInEx(whole.data() + fed, static_cast<int>(n), &used), STEP_PARAM_VALUE);
                fed += n;
                check(fed);
            }
            const std::size_t run = std::min<std::size_t>(3 * STREAM_BUFFER_SIZE, whole.size() - fed - 1);
            if (run > 0) {
                ASSERT_EQ(q->StreamInEx(whole.data() + fed, static_cast<int>(run), &used), STEP_PARAM_VALUE);
                fed += run;
                check(fed);
            }
            ASSERT_EQ(q->StreamInEx(whole.data() + fed, static_cast<int>(whole.size() - fed), &used), STEP_DONE);
            const Bytes value(whole.begin() + head, whole.end());
            if (type != PT_VARIANT) {
                EXPECT_EQ(Shown(*q, type), value);
            }
            EXPECT_EQ(CopySent(*q), whole);
        }
    }
}

TEST(DecoderPartial, AKeptPartialMessageStreamsOutOnlyWhatArrived) {
    LeaveOldBytesInThePool();
    const Bytes m = CutMessage(PT_DATA, 50);
    ParserPtr q = NewParser();
    int used = 0;
    ASSERT_EQ(q->StreamInEx(m.data(), static_cast<int>(m.size()), &used),
              STEP_PARAM_VALUE);
    q->Reset(1);
    const std::vector<Piece> pieces = StreamPieces(*q);
    for (const Piece& piece : pieces) ASSERT_NE(piece.step, STEP_ERROR);
    const Bytes sent = Joined(pieces);
    const Bytes arrived(m.begin() + 17, m.end());
    EXPECT_EQ(sent, Plain(1, 1, {LenRec(PT_DATA, 1, arrived)}));
}

}  // namespace
