// StreamInEx over chunks that carry long runs of value bytes (data and file
// contents many buffers long) gives exactly what StreamIn repeated over the
// same chunks gives: the same step and bytes used for every chunk, the same
// message, the same received files, and the rest of a chunk left for the
// message behind.
#include <gtest/gtest.h>

#include <string>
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
// results summed as a host would count them.
std::vector<ChunkResult> FeedChunks(CParser& p, const Bytes& m, std::size_t chunk, bool ex) {
    std::vector<ChunkResult> out;
    for (std::size_t pos = 0; pos < m.size();) {
        const int n = static_cast<int>(std::min(chunk, m.size() - pos));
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

}  // namespace
