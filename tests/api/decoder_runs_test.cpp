// StreamInEx over chunks that carry long runs of value bytes (data and file
// contents many buffers long) gives exactly what StreamIn repeated over the
// same chunks gives: the same step and bytes used for every chunk, the same
// message, the same received files, and the rest of a chunk left for the
// message behind.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "decoder_fixtures.h"

namespace {

using namespace zelk_test;

struct ChunkResult {
    int step;
    int used;
    bool operator==(const ChunkResult& o) const { return step == o.step && used == o.used; }
};

// Offers each chunk once. With ex, one StreamInEx call per chunk; without,
// StreamIn repeated until the chunk is used up or the message ends, its
// results summed as a host would count them. A first chunk of `first` bytes
// (when not 0) comes before the others.
std::vector<ChunkResult> FeedChunks(CParser& p, const Bytes& m, std::size_t chunk, bool ex, std::size_t first = 0) {
    std::vector<ChunkResult> out;
    for (std::size_t pos = 0; pos < m.size();) {
        const std::size_t size = pos == 0 && first != 0 ? first : chunk;
        const int n = static_cast<int>(std::min(size, m.size() - pos));
        const unsigned char* at = m.data() + pos;
        ChunkResult r{STEP_ERROR, 0};
        if (ex) {
            r.step = p.StreamInEx(at, n, &r.used);
        } else {
            while (r.used < n) {
                int used = 0;
                r.step = p.StreamIn(at + r.used, n - r.used, &used);
                r.used += used;
                if (r.step == STEP_DONE || r.step == STEP_ERROR || used == 0) break;
            }
        }
        out.push_back(r);
        if (r.step == STEP_DONE || r.step == STEP_ERROR || r.used == 0) break;
        pos += static_cast<std::size_t>(r.used);
    }
    return out;
}

TEST(DecoderRuns, StreamInExOverLongValuesMatchesStreamInCallByCall) {
    const Bytes data = Pattern(50000, 7);
    const Bytes contents = Pattern(30001, 8);
    // The next message follows in the same stream: it must be left whole.
    const Bytes m = Concat(Plain(9, 3, {ByteRec(1, 0x11), LenRec(PT_DATA, 2, data), LenRec(PT_FILE, 3, contents),
                                        StrRec(4, "tail"), LenRec(PT_DATA, 5, Pattern(8192, 9))}),
                           HeaderOnly11());
    for (std::size_t chunk : {m.size(), std::size_t{65536}, std::size_t{12289}, std::size_t{8192},
                              std::size_t{8193}, std::size_t{4096}, std::size_t{1460}}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        ScratchDir dirEx, dirIn;
        CParser* ex = AllocParser();
        CParser* in = AllocParser();
        ASSERT_NE(ex, nullptr);
        ASSERT_NE(in, nullptr);
        ex->SetTempPath(dirEx.Path().c_str());
        in->SetTempPath(dirIn.Path().c_str());

        const std::vector<ChunkResult> a = FeedChunks(*ex, m, chunk, true);
        const std::vector<ChunkResult> b = FeedChunks(*in, m, chunk, false);
        EXPECT_EQ(a, b);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a.back().step, STEP_DONE);
        std::size_t usedAll = 0;
        for (const auto& r : a) usedAll += static_cast<std::size_t>(r.used);
        EXPECT_EQ(usedAll, m.size() - HeaderOnly11().size());

        const Decoded da = Snapshot(*ex);
        EXPECT_EQ(da, Snapshot(*in));
        ASSERT_EQ(da.params.size(), 5u);
        EXPECT_EQ(da.params[1].bytes, data);
        EXPECT_EQ(da.params[2].bytes, contents);
        EXPECT_EQ(dirEx.Files().size(), 1u);
        FreeParser(ex);
        FreeParser(in);
    }
}

TEST(DecoderRuns, AMessageCutInsideALongValueResumesWhereItStopped) {
    const Bytes data = Pattern(40000, 3);
    const Bytes m = Plain(1, 2, {LenRec(PT_DATA, 1, data), ByteRec(2, 5)});
    // Cuts inside the value at points that are not multiples of the buffer,
    // at its end, and inside the byte record behind it.
    struct Cut {
        std::size_t at;
        int step;
    };
    for (Cut c : {Cut{17, STEP_PARAM_VALUE}, Cut{4113, STEP_PARAM_VALUE}, Cut{20000, STEP_PARAM_VALUE},
                  Cut{40016, STEP_PARAM_VALUE}, Cut{40017, STEP_PARAM_HEAD}, Cut{40019, STEP_PARAM_VALUE}}) {
        const std::size_t cut = c.at;
        SCOPED_TRACE("cut " + std::to_string(cut));
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        int used1 = 0, used2 = 0;
        const int first = p->StreamInEx(m.data(), static_cast<int>(cut), &used1);
        EXPECT_EQ(used1, static_cast<int>(cut));
        EXPECT_EQ(first, c.step);
        EXPECT_EQ(p->StreamInEx(m.data() + cut, static_cast<int>(m.size() - cut), &used2),
                  STEP_DONE);
        EXPECT_EQ(used2, static_cast<int>(m.size() - cut));
        unsigned char* got = nullptr;
        ZELK_ULONG len = 0;
        ASSERT_EQ(p->GetDataParam(1, &got, &len), 1);
        EXPECT_EQ(Bytes(got, got + len), data);
        unsigned char b = 0;
        EXPECT_EQ(p->GetByteParam(2, &b), 1);
        EXPECT_EQ(b, 5);
        FreeParser(p);
    }
}

// Chunks no longer than one StreamIn call takes, each starting a message or
// continuing one: StreamInEx gives what StreamIn repeated gives, for a
// message and the start of the next in one chunk, a header split across
// chunks, a message of exactly a call's worth and one a byte longer, a
// refused start byte, and an enciphered message with bytes behind it; also
// after a first chunk that ends inside the header (a call's worth is then
// counted from the header's first byte, which an earlier call staged).
TEST(DecoderRuns, ChunksOfOneCallsWorthMatchStreamInCallByCall) {
    const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    CParser* out = AllocParser();
    ASSERT_NE(out, nullptr);
    out->SetKey(key);
    out->SetHeader(4, 5, 1);
    out->AddStrParam(1, "under cover");
    out->AddDWordParam(2, 77);
    const Bytes enciphered = StreamAll(*out);
    FreeParser(out);
    ASSERT_FALSE(enciphered.empty());
    // A body of 11 + 6 + n bytes: n = 4096 - 11 - 6 fills a call exactly.
    auto filling = [](std::size_t whole) { return Plain(3, 3, {LenRec(PT_DATA, 1, Pattern(whole - 17, 4))}); };
    const Bytes bad = Concat(Bytes{0x00}, Example33());
    const std::vector<std::pair<const char*, Bytes>> streams = {
        {"example and the next header", Concat(Example33(), HeaderOnly11())},
        {"a call's worth", Concat(filling(4096), Example33())},
        {"a byte more than a call's worth", Concat(filling(4097), Example33())},
        {"a refused start byte", bad},
        {"enciphered and the next", Concat(enciphered, Example33())},
    };
    for (const auto& [name, m] : streams) {
        for (auto [first, chunk] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, m.size()}, {0, 4096}, {0, 100}, {0, 11}, {0, 5}, {5, 4096}, {10, 4096}}) {
            SCOPED_TRACE(std::string(name) + ", chunk " + std::to_string(chunk) + " after " + std::to_string(first));
            CParser* ex = AllocParser();
            CParser* in = AllocParser();
            ASSERT_NE(ex, nullptr);
            ASSERT_NE(in, nullptr);
            ex->SetKey(key);
            in->SetKey(key);
            const std::vector<ChunkResult> a = FeedChunks(*ex, m, chunk, true, first);
            const std::vector<ChunkResult> b = FeedChunks(*in, m, chunk, false, first);
            EXPECT_EQ(a, b);
            EXPECT_EQ(Snapshot(*ex), Snapshot(*in));
            EXPECT_EQ(ex->GetErrorCode(), in->GetErrorCode());
            FreeParser(ex);
            FreeParser(in);
        }
    }
}

}  // namespace
