// The encoder when files misbehave or blocks cannot be had: every failure is
// reported, nothing sent disagrees with its length field, files are closed
// and nothing leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZelkParser.h"
#include "cipher/cipher.h"
#include "encoder_fixtures.h"
#include "parser_handle.h"
#include "platform/platform.h"
#include "runtime/pools.h"

using zelk::cipher::DecryptBody;

using namespace zelk_test;
namespace platform = zelk::platform;

namespace {

// Faults put behind the platform's own file services. Counters are kept for
// every call.
struct FileFaults {
    bool failOpen = false;
    int64_t sizeByName = -2;   // -2: the real size
    int64_t sizeOfOpen = -2;   // -2: the real size
    int failReadAt = 0;        // the n-th read fails (1-based; 0: none)
    int64_t endAfter = -1;     // the file yields only this many bytes (-1: all)
    uint32_t maxPerRead = 0;   // reads return at most this many bytes (0: no cap)

    int opens = 0;
    int closes = 0;
    int reads = 0;
    int64_t yielded = 0;
};

FileFaults g_faults;

int64_t FaultySizeByName(const char* path) {
    return g_faults.sizeByName != -2 ? g_faults.sizeByName : platform::NativeFiles().SizeByName(path);
}
platform::FileHandle FaultyOpen(const char* path) {
    if (g_faults.failOpen) return platform::kNoFile;
    platform::FileHandle h = platform::NativeFiles().OpenForReading(path);
    if (h != platform::kNoFile) ++g_faults.opens;
    return h;
}
int64_t FaultySizeOfOpen(platform::FileHandle h) {
    return g_faults.sizeOfOpen != -2 ? g_faults.sizeOfOpen : platform::NativeFiles().SizeOfOpen(h);
}
int64_t FaultyRead(platform::FileHandle h, void* buffer, uint32_t size) {
    if (++g_faults.reads == g_faults.failReadAt) return -1;
    if (g_faults.maxPerRead != 0 && size > g_faults.maxPerRead) size = g_faults.maxPerRead;
    if (g_faults.endAfter >= 0 && g_faults.yielded + size > g_faults.endAfter) {
        size = static_cast<uint32_t>(g_faults.endAfter - g_faults.yielded);
    }
    int64_t got = platform::NativeFiles().Read(h, buffer, size);
    if (got > 0) g_faults.yielded += got;
    return got;
}
void FaultyClose(platform::FileHandle h) {
    ++g_faults.closes;
    platform::NativeFiles().Close(h);
}

class FaultyFilesScope {
public:
    explicit FaultyFilesScope(const FileFaults& faults) {
        g_faults = faults;
        ops_ = platform::NativeFiles();
        ops_.SizeByName = FaultySizeByName;
        ops_.OpenForReading = FaultyOpen;
        ops_.SizeOfOpen = FaultySizeOfOpen;
        ops_.Read = FaultyRead;
        ops_.Close = FaultyClose;
        platform::SetFileOpsForTesting(&ops_);
    }
    ~FaultyFilesScope() { platform::SetFileOpsForTesting(nullptr); }
    FaultyFilesScope(const FaultyFilesScope&) = delete;
    FaultyFilesScope& operator=(const FaultyFilesScope&) = delete;

private:
    platform::FileOps ops_;
};

struct AllocationFailureScope {
    explicit AllocationFailureScope(long successes) { zelk::testing::FailAllocationsAfter(successes); }
    ~AllocationFailureScope() { zelk::testing::FailAllocationsAfter(-1); }
};

bool IsPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A byte, then a file of 10000 bytes: its contents start 20 bytes into the
// first piece, so the first piece carries 4076 of them.
struct FileMessage {
    ScratchDir dir;
    ParserPtr p = NewParser();
    Bytes expected;

    FileMessage() {
        p->SetHeader(0x0101, 2, 0);
        p->AddByteParam(1, 0x11);
        Bytes contents = Pattern(10000, 77);
        p->AddFileParam(2, dir.Write("contents", contents).c_str());
        expected = Header(0x0101, 2, 0, 2, 3 + 6 + 10000);
        Append(expected, FromHex("01 01 11"));
        Append(expected, LengthRecord(PT_FILE, 2, contents));
    }
};

TEST(EncoderFaults, FileFaultsFailTheStreamAndCloseTheFile) {
    struct Case {
        const char* name;
        FileFaults faults;
        std::size_t goodPieces;  // pieces handed out before the failing call
        int code;
    };
    auto with = [](auto set) {
        FileFaults f;
        set(f);
        return f;
    };
    const std::vector<Case> cases = {
        {"open fails", with([](FileFaults& f) { f.failOpen = true; }), 0, ZELK_E_FILE_OPEN},
        {"size of the open file unknown", with([](FileFaults& f) { f.sizeOfOpen = -1; }), 0, ZELK_E_FILE_OPEN},
        {"open file of 4 GiB", with([](FileFaults& f) { f.sizeOfOpen = int64_t{1} << 32; }), 0,
         ZELK_E_FILE_CHANGED},
        {"open file larger than when counted", with([](FileFaults& f) { f.sizeOfOpen = 10001; }), 0,
         ZELK_E_FILE_CHANGED},
        {"first read fails", with([](FileFaults& f) { f.failReadAt = 1; }), 0, ZELK_E_FILE_READ},
        {"third read fails", with([](FileFaults& f) { f.failReadAt = 3; }), 2, ZELK_E_FILE_READ},
        {"file is empty", with([](FileFaults& f) { f.endAfter = 0; }), 0, ZELK_E_FILE_CHANGED},
        {"file ends inside the first piece", with([](FileFaults& f) { f.endAfter = 3000; }), 0,
         ZELK_E_FILE_CHANGED},
        {"file ends with the first piece", with([](FileFaults& f) { f.endAfter = 4076; }), 1,
         ZELK_E_FILE_CHANGED},
        {"file ends one byte short", with([](FileFaults& f) { f.endAfter = 9999; }), 2, ZELK_E_FILE_CHANGED},
    };
    for (const auto& c : cases) {
        FileMessage m;
        std::vector<Piece> pieces;
        {
            FaultyFilesScope scope(c.faults);
            pieces = StreamPieces(*m.p);
            EXPECT_EQ(g_faults.closes, g_faults.opens) << c.name;
        }
        ASSERT_EQ(pieces.size(), c.goodPieces + 1) << c.name;
        EXPECT_EQ(pieces.back().step, STEP_ERROR) << c.name;
        EXPECT_EQ(m.p->GetStep(), STEP_ERROR) << c.name;
        EXPECT_EQ(m.p->GetErrorCode(), c.code) << c.name;
        pieces.pop_back();
        // What went out is the true message so far: never a record whose
        // bytes disagree with its length.
        EXPECT_TRUE(IsPrefix(Joined(pieces), m.expected)) << c.name;
        // Failed for good until a reset; then the message streams whole.
        unsigned char* data = nullptr;
        int length = 0;
        EXPECT_EQ(m.p->StreamOut(&data, &length), -1) << c.name;
        EXPECT_EQ(m.p->GetErrorCode(), c.code) << c.name;
        m.p->Reset(1);
        EXPECT_TRUE(StreamAll(*m.p) == m.expected) << c.name;
        EXPECT_EQ(m.p->GetErrorCode(), ZELK_E_NONE) << c.name;
    }
}

TEST(EncoderFaults, ReadsShorterThanAskedAreCompleted) {
    FileMessage m;
    FileFaults f;
    f.maxPerRead = 1000;
    FaultyFilesScope scope(f);
    auto pieces = StreamPieces(*m.p);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].bytes.size(), 4096u);
    EXPECT_TRUE(Joined(pieces) == m.expected);
    EXPECT_EQ(g_faults.closes, 1);
}

TEST(EncoderFaults, ResetClosesAFileLeftOpenByAnUnfinishedStream) {
    FileMessage m;
    FaultyFilesScope scope(FileFaults{});
    unsigned char* data = nullptr;
    int length = 0;
    ASSERT_EQ(m.p->StreamOut(&data, &length), STEP_PARAM_VALUE);
    EXPECT_EQ(g_faults.opens, 1);
    EXPECT_EQ(g_faults.closes, 0);
    m.p->Reset(1);
    EXPECT_EQ(g_faults.closes, 1);
    EXPECT_TRUE(StreamAll(*m.p) == m.expected);
    EXPECT_EQ(g_faults.closes, 2);
}

// Body sizes that the 32-bit fields cannot carry are refused, never cut or
// wrapped. GuessMaxSize gives the body + 43 whenever that sum fits 32 bits,
// and 0 with ZELK_E_TOO_LONG when it does not.
TEST(EncoderFaults, SizesThatDoNotFitAreRefused) {
    constexpr int64_t kIntMax = INT32_MAX;
    struct Case {
        const char* name;
        int files;
        int64_t sizeOfEach;
        ZELK_ULONG guess;  // 0: refused
    };
    const std::vector<Case> cases = {
        {"file of 4 GiB", 1, int64_t{1} << 32, 0},
        {"file above 4 GiB", 1, (int64_t{1} << 32) + 100, 0},
        {"body of exactly 2^31 - 1", 1, kIntMax - 6, static_cast<ZELK_ULONG>(kIntMax) + 43},
        {"body of 2^31", 1, kIntMax + 1 - 6, static_cast<ZELK_ULONG>(kIntMax) + 1 + 43},
        {"body whose guess is 2^32 - 1", 1, (int64_t{1} << 32) - 44 - 6, UINT32_MAX},
        {"body whose guess would be 2^32", 1, (int64_t{1} << 32) - 43 - 6, 0},
        {"body of 2^32", 1, (int64_t{1} << 32) - 6, 0},
        {"two files that overflow together", 2, int64_t{1} << 31, 0},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, 0);
        for (int i = 0; i < c.files; ++i) {
            p->AddFileParam(static_cast<unsigned char>(i), dir.Write("f" + std::to_string(i), {}).c_str());
        }
        FileFaults f;
        f.sizeByName = c.sizeOfEach;
        FaultyFilesScope scope(f);
        EXPECT_EQ(p->GuessMaxSize(), c.guess) << c.name;
        EXPECT_EQ(p->GetErrorCode(), c.guess == 0 ? ZELK_E_TOO_LONG : ZELK_E_NONE) << c.name;
        if (c.guess != 0 || c.sizeOfEach * c.files + 6 * c.files <= int64_t{UINT32_MAX}) continue;
        unsigned char* data = nullptr;
        int length = 0;
        EXPECT_EQ(p->StreamOut(&data, &length), -1) << c.name;
        EXPECT_EQ(p->GetStep(), STEP_ERROR) << c.name;
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_TOO_LONG) << c.name;
        EXPECT_EQ(g_faults.opens, 0) << c.name;
    }
}

// A plain body of 2^31 bytes or more, up to the 32-bit length field, streams:
// the header and the record carry the whole size. (The first piece is enough
// to show it; the contents are never read to the end.)
TEST(EncoderFaults, PlainBodiesBeyondTheIntRangeStream) {
    for (int64_t size : {int64_t{INT32_MAX} - 5, int64_t{3} << 30, (int64_t{1} << 32) - 7}) {
        ScratchDir dir;
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, 0);
        p->AddFileParam(1, dir.Write("big", Pattern(4096, 5)).c_str());
        FileFaults f;
        f.sizeByName = size;
        f.sizeOfOpen = size;
        FaultyFilesScope scope(f);
        unsigned char* data = nullptr;
        int length = 0;
        ASSERT_EQ(p->StreamOut(&data, &length), STEP_PARAM_VALUE) << size;
        ASSERT_EQ(length, STREAM_BUFFER_SIZE);
        const Bytes piece(data, data + length);
        const auto bodyLen = static_cast<uint32_t>(size + 6);
        Bytes head = Header(1, 1, 0, 1, bodyLen);
        Append(head, {PT_FILE, 1});
        for (int shift = 0; shift < 32; shift += 8) head.push_back(static_cast<unsigned char>(size >> shift));
        EXPECT_EQ(Bytes(piece.begin(), piece.begin() + 17), head) << size;
        EXPECT_EQ(p->GetBodyLen(), bodyLen);
        p->Reset(1);
        EXPECT_EQ(g_faults.closes, 1);
    }
}

// Every allocation the encoder makes, failed in turn: the call reports -1 or
// the right message, never crashes, and every block comes back.
TEST(EncoderFaults, AllocationFailureAtEachAllocation) {
    ScratchDir dir;
    struct Kind {
        const char* name;
        unsigned char flag;
        bool withFile;
        bool large;        // a value that takes the message past one piece
        long allocations;  // what one whole message takes
    };
    for (const Kind& k : {Kind{"plain", 0, true, true, 1}, Kind{"plain, no parameters", 0, false, false, 1},
                          Kind{"plain, in one piece", 0, false, false, 1}, Kind{"enciphered", 1, false, true, 1}}) {
        const std::size_t base = zelk::testing::LiveMemoryBlocks();
        ParserPtr p = NewParser();
        p->SetHeader(7, 7, k.flag);
        if (k.name != std::string("plain, no parameters")) {
            p->AddByteParam(1, 1);
            p->AddStrParam(2, "value");
            Bytes value = Pattern(k.large ? 9000 : 40, 3);
            p->AddDataParam(3, value.data(), static_cast<ZELK_ULONG>(value.size()));
            if (k.withFile) p->AddFileParam(4, dir.Write("f", Pattern(5000, 4)).c_str());
        }
        const Bytes reference = StreamAll(*p);
        ASSERT_FALSE(reference.empty()) << k.name;
        const std::size_t blocksOfMessage = zelk::testing::LiveMemoryBlocks();

        for (long n = 0; n <= k.allocations; ++n) {
            p->Reset(1);
            Bytes got;
            {
                AllocationFailureScope fail(n);
                auto pieces = StreamPieces(*p);
                if (pieces.back().step == STEP_DONE) got = Joined(pieces);
            }
            if (n < k.allocations) {
                EXPECT_TRUE(got.empty()) << k.name << " n=" << n;
                EXPECT_EQ(p->GetStep(), k.flag ? STEP_IDLE : STEP_ERROR) << k.name << " n=" << n;
                EXPECT_EQ(p->GetErrorCode(), ZELK_E_NO_MEMORY) << k.name << " n=" << n;
            } else if (k.flag == 0) {
                EXPECT_TRUE(got == reference) << k.name;
            } else {
                EXPECT_EQ(got.size(), reference.size()) << k.name;
            }
        }
        p->Reset(1);
        EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), blocksOfMessage - 1) << k.name;
        p.reset();
        EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base) << k.name;
    }
}

}  // namespace

namespace {

// The enciphered body is the plain body, as the plain path lays it out,
// under the object's key.
TEST(EncoderCipher, EncipheredBodyDeciphersToThePlainBody) {
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(0x30 + 7 * i);
    GUID g{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    const Bytes value = Pattern(5000, 91);
    auto build = [&](CParser& p, unsigned char flag) {
        p.SetHeader(0x0A0B, 0x0C0D, flag);
        p.AddByteParam(1, 0x2A);
        p.AddWordParam(2, 0x1234);
        p.AddDWordParam(3, 0x0A0B0C0D);
        p.AddStrParam(4, "hi");
        p.AddDataParam(5, value.data(), static_cast<ZELK_ULONG>(value.size()));
        p.AddGuidParam(6, g);
        p.AddDataParam(7, nullptr, 0);
    };
    ParserPtr plain = NewParser();
    build(*plain, 0);
    const Bytes plainMessage = StreamAll(*plain);
    const Bytes plainBody(plainMessage.begin() + 11, plainMessage.end());

    ParserPtr p = NewParser();
    p->SetKey(key);
    for (int round = 0; round < 3; ++round) {
        if (round == 2) {
            // A full reset keeps the key.
            p->Reset(0);
            build(*p, 1);
        } else if (round == 0) {
            build(*p, 1);
        }
        // round 1: a call after the end, which builds the message anew
        const Bytes message = StreamAll(*p);
        const auto L = static_cast<int32_t>(zelk::cipher::EncipheredLength(static_cast<int32_t>(plainBody.size())));
        ASSERT_EQ(message.size(), 11u + static_cast<uint32_t>(L)) << round;
        EXPECT_EQ(p->GetBodyLen(), static_cast<ZELK_ULONG>(L));
        Bytes header = Header(0x0A0B, 0x0C0D, 1, 7, static_cast<uint32_t>(L));
        EXPECT_TRUE(std::equal(header.begin(), header.end(), message.begin())) << round;

        Bytes out(message.size());
        int32_t length = static_cast<int32_t>(out.size());
        ASSERT_EQ(DecryptBody(message.data() + 11, L, key, out.data(), &length), 1) << round;
        ASSERT_EQ(static_cast<std::size_t>(length), plainBody.size()) << round;
        out.resize(static_cast<std::size_t>(length));
        EXPECT_TRUE(out == plainBody) << round;
    }
}

}  // namespace

namespace {

// The body is enciphered where the padded stream holds it, inside the
// message block: every pad length (the body's offset in the stream runs
// from 3 to 10) deciphers to the plain body, and so does a body that runs
// over several blocks on either side of the in-place run.
TEST(EncoderCipher, EveryPadLengthDeciphersToThePlainBody) {
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(0xA0 ^ (11 * i));
    for (std::size_t valueLength : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 61u, 1000u, 1001u}) {
        const Bytes value = Pattern(valueLength, 17 + static_cast<unsigned>(valueLength));
        ParserPtr plain = NewParser();
        plain->SetHeader(3, 3, 0);
        plain->AddDataParam(1, value.data(), static_cast<ZELK_ULONG>(value.size()));
        plain->AddByteParam(2, 0x5C);
        const Bytes plainMessage = StreamAll(*plain);
        const Bytes plainBody(plainMessage.begin() + 11, plainMessage.end());

        ParserPtr p = NewParser();
        p->SetKey(key);
        p->SetHeader(3, 3, 1);
        p->AddDataParam(1, value.data(), static_cast<ZELK_ULONG>(value.size()));
        p->AddByteParam(2, 0x5C);
        const Bytes message = StreamAll(*p);
        ASSERT_EQ(message.size(), 11u + static_cast<std::size_t>(zelk::cipher::EncipheredLength(
                                            static_cast<int32_t>(plainBody.size()))))
            << valueLength;
        Bytes out(message.size());
        int32_t length = static_cast<int32_t>(out.size());
        ASSERT_EQ(DecryptBody(message.data() + 11, static_cast<int32_t>(message.size() - 11), key, out.data(),
                              &length),
                  1)
            << valueLength;
        out.resize(static_cast<std::size_t>(length));
        EXPECT_TRUE(out == plainBody) << valueLength;
    }
}

}  // namespace
