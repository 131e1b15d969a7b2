// A message that stops inside a value (abandoned by Reset(1), or failed by
// Exchange) shows only the bytes that arrived: value blocks are allocated at
// the announced length, so without the cut the rest would be whatever the
// pool block held before, such as an earlier message's value.
#include <gtest/gtest.h>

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
