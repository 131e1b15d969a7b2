// The memory pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include "ZelkParser.h"
#include "decoder_fixtures.h"
#include "message/factory.h"
#include "runtime/address_table.h"
#include "runtime/pools.h"

using zelk::runtime::AllocMemory;
using zelk::runtime::FreeMemory;

namespace {

using zelk::testing::LiveMemoryBlocks;
using zelk::testing::LiveParserBlocks;

struct AllocationFailureScope {
    explicit AllocationFailureScope(long successes) { zelk::testing::FailAllocationsAfter(successes); }
    ~AllocationFailureScope() { zelk::testing::FailAllocationsAfter(-1); }
};

// A block filled with a pattern that depends on a seed, so that blocks that
// overlap or get overwritten are told apart.
struct Filled {
    unsigned char* data;
    std::size_t size;
    unsigned seed;
};

unsigned char PatternByte(unsigned seed, std::size_t i) {
    return static_cast<unsigned char>((seed * 131u) ^ (i * 7u) ^ (i >> 8));
}

void Fill(const Filled& b) {
    for (std::size_t i = 0; i < b.size; ++i) b.data[i] = PatternByte(b.seed, i);
}

bool Intact(const Filled& b) {
    for (std::size_t i = 0; i < b.size; ++i) {
        if (b.data[i] != PatternByte(b.seed, i)) return false;
    }
    return true;
}

Filled AllocFilled(uint32_t size, unsigned seed) {
    Filled b{static_cast<unsigned char*>(AllocMemory(size)), size, seed};
    if (b.data != nullptr) Fill(b);
    return b;
}

TEST(MemoryPool, BlocksAreCounted) {
    std::size_t before = zelk::testing::LiveMemoryBlocks();
    void* b = AllocMemory(100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), before + 1);
    FreeMemory(b);
    FreeMemory(nullptr);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), before);
}

// Sizes around every boundary the pool has: the smallest classes, a class
// step, a page, the largest small class and the first size above it.
constexpr uint32_t kSizes[] = {0,    1,     15,    16,     17,     127,    128,     129,
                               1000, 4095,  4096,  4097,   65536,  200000, 262144,  262145,
                               1024000, 3u << 20};

TEST(MemoryPool, BlocksOfEverySizeAreAlignedDistinctAndWhollyUsable) {
    const std::size_t before = LiveMemoryBlocks();
    std::vector<Filled> blocks;
    unsigned seed = 1;
    for (int round = 0; round < 3; ++round) {
        for (uint32_t size : kSizes) {
            Filled b = AllocFilled(size, seed++);
            ASSERT_NE(b.data, nullptr) << size;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % 16, 0u) << size;
            blocks.push_back(b);
        }
    }
    EXPECT_EQ(LiveMemoryBlocks(), before + blocks.size());
    for (const Filled& b : blocks) EXPECT_TRUE(Intact(b)) << b.size;

    // No two blocks overlap (a block of size 0 still occupies its address).
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    for (const Filled& b : blocks) {
        auto start = reinterpret_cast<std::uintptr_t>(b.data);
        ranges.emplace_back(start, start + std::max<std::size_t>(b.size, 1));
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first);

    for (const Filled& b : blocks) FreeMemory(b.data);
    EXPECT_EQ(LiveMemoryBlocks(), before);
}

TEST(MemoryPool, EverySizeGetsRoomForAllItsBytes) {
    // Every size up to 4 KiB, then both sides of each class edge above it: a
    // size sent to a class too small shows as neighbours overwriting each other.
    std::vector<uint32_t> sizes;
    for (uint32_t size = 0; size <= 4096; ++size) sizes.push_back(size);
    for (uint32_t shift = 10; shift <= 15; ++shift) {  // edges 5, 6, 7, 8 << shift
        for (uint32_t m = 5; m <= 8; ++m) {
            const uint32_t edge = m << shift;
            for (uint32_t size : {edge - 1, edge, edge + 1}) sizes.push_back(size);
        }
    }
    unsigned seed = 0;
    for (uint32_t size : sizes) {
        Filled trio[3];
        for (Filled& b : trio) {
            b = AllocFilled(size, ++seed);
            ASSERT_NE(b.data, nullptr) << size;
        }
        for (const Filled& b : trio) EXPECT_TRUE(Intact(b)) << size;
        for (const Filled& b : trio) FreeMemory(b.data);
    }
}

TEST(MemoryPool, FreedBlocksAreHandedOutAgainWithoutDisturbingLiveOnes) {
    // Churn one size class and the large path while other blocks stay live:
    // a free list that links through a live block would show up here.
    std::vector<Filled> keep;
    for (unsigned i = 0; i < 64; ++i) keep.push_back(AllocFilled(48, 1000 + i));
    Filled big = AllocFilled(500000, 7);
    for (int i = 0; i < 2000; ++i) {
        Filled a = AllocFilled(48, 3);
        Filled b = AllocFilled(300000, 4);
        ASSERT_NE(a.data, nullptr);
        ASSERT_NE(b.data, nullptr);
        FreeMemory(a.data);
        FreeMemory(b.data);
    }
    for (const Filled& b : keep) EXPECT_TRUE(Intact(b));
    EXPECT_TRUE(Intact(big));
    for (const Filled& b : keep) FreeMemory(b.data);
    FreeMemory(big.data);
}

TEST(MemoryPool, ShrinkKeepsLiveBlocksAndLeavesFreedMemoryUsable) {
    const uint32_t sizes[] = {100, 8192, 20000, 100000, 262144, 300000};
    std::vector<Filled> live;
    std::vector<Filled> freed;
    unsigned seed = 50;
    for (int round = 0; round < 8; ++round) {
        for (uint32_t size : sizes) {
            Filled b = AllocFilled(size, seed++);
            ASSERT_NE(b.data, nullptr);
            (round % 2 == 0 ? live : freed).push_back(b);
        }
    }
    const std::size_t before = LiveMemoryBlocks();
    for (const Filled& b : freed) FreeMemory(b.data);
    ShrinkMemory();
    ShrinkMemory();  // again, over blocks already given back
    EXPECT_EQ(LiveMemoryBlocks(), before - freed.size());
    for (const Filled& b : live) EXPECT_TRUE(Intact(b)) << b.size;

    // The freed blocks come back (with whatever they now hold) and take a
    // full pattern again.
    std::vector<Filled> again;
    for (const Filled& b : freed) {
        again.push_back(AllocFilled(static_cast<uint32_t>(b.size), seed++));
        ASSERT_NE(again.back().data, nullptr);
    }
    for (const Filled& b : live) EXPECT_TRUE(Intact(b)) << b.size;
    for (const Filled& b : again) EXPECT_TRUE(Intact(b)) << b.size;
    for (const Filled& b : live) FreeMemory(b.data);
    for (const Filled& b : again) FreeMemory(b.data);
}

TEST(ParserPool, BlocksHoldAWholeObjectAndAreCounted) {
    const std::size_t before = LiveParserBlocks();
    const std::size_t memoryBefore = LiveMemoryBlocks();
    std::vector<Filled> blocks;
    for (unsigned i = 0; i < 600; ++i) {  // more than one segment's worth
        Filled b{static_cast<unsigned char*>(zelk::message::AllocParserBlock()), sizeof(CParser), i};
        ASSERT_NE(b.data, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % alignof(CParser), 0u);
        Fill(b);
        blocks.push_back(b);
    }
    EXPECT_EQ(LiveParserBlocks(), before + blocks.size());
    EXPECT_EQ(LiveMemoryBlocks(), memoryBefore);
    for (const Filled& b : blocks) EXPECT_TRUE(Intact(b));
    // Given back as FreeParser gives blocks back: zero (the factory relies on
    // blocks coming out again as they went in).
    for (const Filled& b : blocks) {
        std::memset(b.data, 0, b.size);
        zelk::message::FreeParserBlock(b.data);
    }
    zelk::message::FreeParserBlock(nullptr);
    EXPECT_EQ(LiveParserBlocks(), before);
}

// The parser pool's promise behind a cheap construction: a fresh block is
// zero, and a block comes out again as it went in but for the pool's link in
// its first word.
TEST(ParserPool, BlocksComeOutAgainAsTheyWentIn) {
    if (zelk::testing::PoolsPassThrough()) GTEST_SKIP() << "every block is its own malloc here";
    std::vector<unsigned char*> fresh;
    for (int i = 0; i < 300; ++i) {
        auto* b = static_cast<unsigned char*>(zelk::message::AllocParserBlock());
        ASSERT_NE(b, nullptr);
        fresh.push_back(b);
    }
    // Blocks not handed out before are zero past the link (the pool may
    // hand back earlier tests' blocks first, which are zero too).
    for (unsigned char* b : fresh) {
        for (std::size_t i = sizeof(void*); i < sizeof(CParser); ++i) ASSERT_EQ(b[i], 0) << i;
    }
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        std::memset(fresh[k] + sizeof(void*), static_cast<int>(k % 251 + 1), sizeof(CParser) - sizeof(void*));
    }
    for (unsigned char* b : fresh) zelk::message::FreeParserBlock(b);
    std::vector<unsigned char*> again;
    for (std::size_t k = 0; k < fresh.size(); ++k) again.push_back(static_cast<unsigned char*>(zelk::message::AllocParserBlock()));
    for (unsigned char* b : again) {
        ASSERT_NE(b, nullptr);
        // One of ours with its fill, or another free block: zero.
        auto at = std::find(fresh.begin(), fresh.end(), b);
        const auto fill = at == fresh.end() ? 0 : static_cast<unsigned char>((at - fresh.begin()) % 251 + 1);
        for (std::size_t i = sizeof(void*); i < sizeof(CParser); ++i) ASSERT_EQ(b[i], fill) << i;
        std::memset(b, 0, sizeof(CParser));
    }
    for (unsigned char* b : again) zelk::message::FreeParserBlock(b);
}

// Whether 4-byte value v stands anywhere in the block, at any alignment.
bool Holds32(const unsigned char* block, std::size_t size, uint32_t v) {
    for (std::size_t i = 0; i + 4 <= size; ++i) {
        uint32_t w;
        std::memcpy(&w, block + i, 4);
        if (w == v) return true;
    }
    return false;
}

// FreeParser gives the block back with the whole table empty (the next
// object's Construct does not clear it) and the key wiped: nothing of the
// object's parameters or key stays in pool memory. Read through the block
// handed out again, which is live memory.
TEST(ParserPool, AFreedObjectLeavesNoParameterAndNoKeyInItsBlock) {
    if (zelk::testing::PoolsPassThrough()) GTEST_SKIP() << "blocks are not handed out again here";
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(0xC1 + 7 * i);
    CParser* p = AllocParser();
    CParser* other = AllocParser();
    ASSERT_NE(p, nullptr);
    ASSERT_NE(other, nullptr);
    p->SetKey(key);
    const unsigned char data[3] = {1, 2, 3};
    for (unsigned i = 0; i < MAX_PARAMS; ++i) {
        if (i % 3 == 0) p->AddDataParam(static_cast<unsigned char>(i), data, sizeof data);
        else p->AddDWordParam(static_cast<unsigned char>(i), 0x5EED0000u + i);
    }
    // Shortening the table leaves slots behind that must be empty.
    for (unsigned id : {5u, 64u, 127u}) p->RemoveParam(static_cast<unsigned char>(id));
    other->AddDWordParam(1, 0x5EED0000u + 200);
    std::vector<std::uintptr_t> blocks;  // the value blocks the slots point to
    for (unsigned i = 0; i < MAX_PARAMS; i += 3) {
        unsigned char* at = nullptr;
        ZELK_ULONG length = 0;
        if (p->GetDataParam(static_cast<unsigned char>(i), &at, &length) == 1) {
            blocks.push_back(reinterpret_cast<std::uintptr_t>(at));
        }
    }
    ASSERT_GT(blocks.size(), 40u);
    p->Exchange(other);
    p->Exchange(other);  // p back to its long table, other to its short one
    CParser* const address = p;
    FreeParser(p);
    FreeParser(other);

    std::vector<unsigned char*> taken;
    unsigned char* same = nullptr;
    for (int i = 0; i < 64 && same == nullptr; ++i) {
        auto* b = static_cast<unsigned char*>(zelk::message::AllocParserBlock());
        ASSERT_NE(b, nullptr);
        taken.push_back(b);
        if (b == reinterpret_cast<unsigned char*>(address)) same = b;
    }
    ASSERT_NE(same, nullptr) << "the block just given back comes out again";
    for (unsigned i = 0; i <= 200; ++i) {
        ASSERT_FALSE(Holds32(same, sizeof(CParser), 0x5EED0000u + i)) << "value of slot " << i;
    }
    for (std::uintptr_t block : blocks) {
        for (std::size_t i = 0; i + sizeof block <= sizeof(CParser); ++i) {
            ASSERT_NE(std::memcmp(same + i, &block, sizeof block), 0) << "a value block's address at " << i;
        }
    }
    for (std::size_t i = 0; i + 16 <= sizeof(CParser); ++i) {
        ASSERT_NE(std::memcmp(same + i, key, 16), 0) << "the key at offset " << i;
    }
    for (unsigned char* b : taken) zelk::message::FreeParserBlock(b);
    CParser* q = AllocParser();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->GetParamCount(), 0);
    FreeParser(q);
}

// FreeParser leaves the block as the constructor expects it, whatever the
// object was doing: the next object handed out in that block starts as a
// new one (every getter, the recorded failure, the key) and works, and
// nothing the freed object held stays allocated.
TEST(ParserPool, AnObjectFreedInAnyStateComesBackAsANewOne) {
    using zelk_test::Bytes;
    const unsigned char key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const auto feed = [](CParser& p, const Bytes& bytes, std::size_t n) {
        int used = 0;
        return p.StreamIn(bytes.data(), static_cast<int>(n), &used);
    };
    const Bytes plain = zelk_test::Plain(2, 9, {zelk_test::DWordRec(1, 0xA1B2C3D4u), zelk_test::StrRec(2, "halfway")});
    struct Case {
        const char* name;
        std::function<void(CParser&)> leave;  // leaves the object in the state named
    };
    const Case cases[] = {
        {"failed receive, header and flag set",
         [&](CParser& p) {
             p.SetHeader(7, 3, 1);
             p.SetNeedReturn(0);
             Bytes bad = zelk_test::Header(1, 1, 0, 1, 3);
             bad.insert(bad.end(), {0x7E, 1, 0});
             EXPECT_EQ(feed(p, bad, bad.size()), STEP_ERROR);
             EXPECT_NE(p.GetErrorOffset(), 0u);
         }},
        {"failed receive of a header counting too many parameters",
         [&](CParser& p) {
             const Bytes tooMany = zelk_test::Header(1, 1, 0, 200, 0);
             EXPECT_EQ(feed(p, tooMany, tooMany.size()), STEP_ERROR);
             EXPECT_NE(p.GetErrorOffset(), 0u);
         }},
        {"receive stopped inside a value",
         [&](CParser& p) { EXPECT_EQ(feed(p, plain, 11 + 2 + 2), STEP_PARAM_VALUE); }},
        {"receive stopped inside a string's block",
         [&](CParser& p) { EXPECT_EQ(feed(p, plain, plain.size() - 3), STEP_PARAM_VALUE); }},
        {"sent, its piece kept",
         [&](CParser& p) {
             p.SetHeader(4, 4, 0);
             p.AddStrParam(1, "sent");
             EXPECT_FALSE(zelk_test::StreamAll(p).empty());
         }},
        {"enciphered body arriving",
         [&](CParser& p) {
             CParser* sender = AllocParser();
             ASSERT_NE(sender, nullptr);
             sender->SetKey(key);
             sender->SetHeader(5, 5, 1);
             sender->AddStrParam(1, "under the key");
             const Bytes wire = zelk_test::StreamAll(*sender);
             FreeParser(sender);
             p.SetKey(key);
             EXPECT_EQ(feed(p, wire, wire.size() - 4), STEP_CIPHER);
         }},
        {"key and temp path set",
         [&](CParser& p) {
             p.SetKey(key);
             p.SetTempPath("/nowhere/else/");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = LiveMemoryBlocks();
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        c.leave(*p);
        FreeParser(p);
        EXPECT_EQ(LiveMemoryBlocks(), before);

        CParser* q = AllocParser();
        ASSERT_NE(q, nullptr);
        if (!zelk::testing::PoolsPassThrough()) {
            EXPECT_EQ(q, p) << "the block just given back comes out first";
        }
        EXPECT_EQ(q->GetCmd(), 0);
        EXPECT_EQ(q->GetSeq(), 0);
        EXPECT_EQ(q->GetEncrypt(), 0);
        EXPECT_EQ(q->GetParamCount(), 0);
        EXPECT_EQ(q->GetBodyLen(), 0u);
        EXPECT_EQ(q->GetStep(), STEP_IDLE);
        EXPECT_EQ(q->IsNeedReturn(), 1);
        EXPECT_EQ(q->GetErrorCode(), ZELK_E_NONE);
        EXPECT_EQ(q->GetErrorOffset(), 0u);
        // It receives a plain message, and an enciphered one under the zero key.
        EXPECT_EQ(feed(*q, zelk_test::Example33(), zelk_test::Example33().size()), STEP_DONE);
        EXPECT_EQ(q->GetParamCount(), 4);
        q->Reset(0);
        CParser* sender = AllocParser();
        ASSERT_NE(sender, nullptr);
        sender->SetHeader(6, 6, 1);
        sender->AddStrParam(1, "under the zero key");
        const Bytes wire = zelk_test::StreamAll(*sender);
        EXPECT_EQ(feed(*q, wire, wire.size()), STEP_DONE);
        char* s = nullptr;
        EXPECT_EQ(q->GetStrParam(1, &s), 1);
        EXPECT_STREQ(s, "under the zero key");
        FreeParser(sender);
        FreeParser(q);
        EXPECT_EQ(LiveMemoryBlocks(), before);
    }
}

TEST(PoolFaults, AllocationsFailAfterTheGivenNumberOfSuccesses) {
    const std::size_t memoryBefore = LiveMemoryBlocks();
    const std::size_t parsersBefore = LiveParserBlocks();
    void* a = nullptr;
    void* b = nullptr;
    {
        AllocationFailureScope fail(2);  // counted across both pools
        a = AllocMemory(10);
        b = zelk::message::AllocParserBlock();
        EXPECT_NE(a, nullptr);
        EXPECT_NE(b, nullptr);
        EXPECT_EQ(AllocMemory(10), nullptr);
        EXPECT_EQ(AllocMemory(0), nullptr);
        EXPECT_EQ(AllocMemory(1u << 20), nullptr);
        EXPECT_EQ(zelk::message::AllocParserBlock(), nullptr);
        EXPECT_EQ(AllocParser(), nullptr);

        // Per thread: another thread allocates as usual meanwhile.
        bool otherGotOne = false;
        std::thread([&] {
            void* c = AllocMemory(10);
            otherGotOne = c != nullptr;
            FreeMemory(c);
        }).join();
        EXPECT_TRUE(otherGotOne);
    }
    EXPECT_EQ(LiveMemoryBlocks(), memoryBefore + 1);
    EXPECT_EQ(LiveParserBlocks(), parsersBefore + 1);

    void* c = AllocMemory(10);  // cleared
    EXPECT_NE(c, nullptr);
    {
        AllocationFailureScope fail(0);
        EXPECT_EQ(AllocMemory(1), nullptr);
    }
    FreeMemory(a);
    FreeMemory(c);
    zelk::message::FreeParserBlock(b);
    EXPECT_EQ(LiveMemoryBlocks(), memoryBefore);
    EXPECT_EQ(LiveParserBlocks(), parsersBefore);
}

// Eight threads in a ring: each allocates blocks and hands them to the next,
// which checks and frees them. Blocks so move between the threads' caches
// and the shared lists, and the counts must still add up once all have ended.
TEST(PoolThreads, BlocksAllocatedOnOneThreadAreFreedOnAnother) {
    constexpr unsigned kThreads = 8;
    constexpr unsigned kPerThread = 4000;
    struct Mailbox {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Filled> blocks;
        std::deque<void*> parsers;
    };
    std::vector<Mailbox> boxes(kThreads);
    std::atomic<unsigned> damaged{0};
    std::atomic<unsigned> failed{0};
    const std::size_t memoryBefore = LiveMemoryBlocks();
    const std::size_t parsersBefore = LiveParserBlocks();

    auto worker = [&](unsigned self) {
        Mailbox& out = boxes[(self + 1) % kThreads];
        Mailbox& in = boxes[self];
        unsigned received = 0;
        for (unsigned i = 0; i < kPerThread; ++i) {
            const uint32_t size = (i % 97 == 0) ? 300000u + i : (i * 37u) % 5000u;
            Filled b = AllocFilled(size, self * 100000 + i);
            void* parser = zelk::message::AllocParserBlock();
            if (b.data == nullptr || parser == nullptr) ++failed;
            {
                std::lock_guard<std::mutex> lock(out.mutex);
                if (b.data != nullptr) out.blocks.push_back(b);
                if (parser != nullptr) out.parsers.push_back(parser);
            }
            out.ready.notify_one();
            // Take whatever has arrived; at the end wait for all of it.
            std::unique_lock<std::mutex> lock(in.mutex);
            if (i + 1 == kPerThread) {
                in.ready.wait(lock, [&] { return received + in.blocks.size() >= kPerThread; });
            }
            while (!in.blocks.empty()) {
                Filled got = in.blocks.front();
                in.blocks.pop_front();
                if (!Intact(got)) ++damaged;
                FreeMemory(got.data);
                ++received;
            }
            while (!in.parsers.empty()) {
                zelk::message::FreeParserBlock(in.parsers.front());
                in.parsers.pop_front();
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    for (Mailbox& box : boxes) {  // parsers that arrived after their receiver's last look
        for (void* p : box.parsers) zelk::message::FreeParserBlock(p);
    }
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(damaged.load(), 0u);
    EXPECT_EQ(LiveMemoryBlocks(), memoryBefore);
    EXPECT_EQ(LiveParserBlocks(), parsersBefore);
}

TEST(MemoryPool, ReleasingMemoryThePoolsNeverGaveOutIsIgnored) {
    if (zelk::testing::PoolsPassThrough()) GTEST_SKIP() << "every block is its own malloc here";
    const std::size_t memoryBefore = LiveMemoryBlocks();
    const std::size_t parsersBefore = LiveParserBlocks();
    int onStack = 0;
    void* fromMalloc = std::malloc(64);
    FreeMemory(&onStack);
    FreeMemory(fromMalloc);
    std::free(fromMalloc);

    // A block of one pool given to the other pool stays where it is.
    Filled b = AllocFilled(sizeof(CParser), 9);
    void* parser = zelk::message::AllocParserBlock();
    zelk::message::FreeParserBlock(b.data);
    FreeMemory(parser);
    EXPECT_EQ(LiveMemoryBlocks(), memoryBefore + 1);
    EXPECT_EQ(LiveParserBlocks(), parsersBefore + 1);
    Filled other = AllocFilled(sizeof(CParser), 10);
    EXPECT_NE(other.data, b.data);
    EXPECT_TRUE(Intact(b));
    FreeMemory(other.data);
    FreeMemory(b.data);
    zelk::message::FreeParserBlock(parser);
    EXPECT_EQ(LiveMemoryBlocks(), memoryBefore);
    EXPECT_EQ(LiveParserBlocks(), parsersBefore);

#if defined(MAP_FIXED_NOREPLACE)
    // A large block maps only its own pages of the 1 MiB range it starts;
    // what the system maps in the rest of that range belongs to someone else.
    Filled large = AllocFilled(300 * 1024, 11);
    const auto segment = reinterpret_cast<uintptr_t>(large.data) & ~((uintptr_t{1} << 20) - 1);
    void* want = reinterpret_cast<void*>(segment + 512 * 1024);
    void* foreign = mmap(want, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (foreign == want) {
        std::memset(foreign, 0x5A, 4096);
        FreeMemory(static_cast<char*>(foreign) + 64);
        EXPECT_EQ(LiveMemoryBlocks(), memoryBefore + 1);
        EXPECT_TRUE(std::all_of(static_cast<unsigned char*>(foreign), static_cast<unsigned char*>(foreign) + 4096,
                                [](unsigned char c) { return c == 0x5A; }));
        munmap(foreign, 4096);
    } else if (foreign != MAP_FAILED) {
        munmap(foreign, 4096);   // a kernel without MAP_FIXED_NOREPLACE put it elsewhere
    }
    EXPECT_TRUE(Intact(large));
    FreeMemory(large.data);
    EXPECT_EQ(LiveMemoryBlocks(), memoryBefore);
#endif
}

// The window that names a segment's bin in one load covers part of the
// address space only (all of it on 32-bit systems): a range tagged outside
// it is found through the table alone, and untagging a range empties its
// byte in the window, so that a freed pool's blocks never reach a bin.
TEST(AddressTable, TheWindowNamesOnlyTaggedRangesInsideIt) {
    if (zelk::testing::PoolsPassThrough()) GTEST_SKIP() << "no segments, no window here";
    using namespace zelk::runtime;
    std::vector<unsigned char*> blocks;  // places the window, if nothing has yet
    blocks.push_back(static_cast<unsigned char*>(AllocMemory(16)));
    const std::uintptr_t base = address_table::g_window.base.load();
    constexpr uint64_t span = uint64_t{address_table::kWindowSlots} << kSegmentShift;
    // A range just past the window's end, and one inside it that no pool uses.
    std::vector<std::pair<std::uintptr_t, bool>> ranges;
    if (sizeof(void*) == 8 && base + span < (uint64_t{1} << address_table::kAddressBits)) {
        ranges.push_back({static_cast<std::uintptr_t>(base + span), false});
    }
    for (std::uintptr_t at = base; at < base + span; at += kSegmentSize) {
        if (LookupTag(reinterpret_cast<void*>(at)) == 0) {
            ranges.push_back({at, true});
            break;
        }
    }
    ASSERT_FALSE(ranges.empty());
    for (const auto& [at, inside] : ranges) {
        const void* range = reinterpret_cast<const void*>(at);
        ASSERT_TRUE(SetTag(range, MakeTag(0x77, 3), 9));
        EXPECT_EQ(LookupTag(range), MakeTag(0x77, 3));
        EXPECT_EQ(WindowBin(static_cast<const char*>(range) + 4096), inside ? 9u : 0u);
        ASSERT_TRUE(SetTag(range, 0, 9));  // untagged: no bin, whatever is passed
        EXPECT_EQ(LookupTag(range), 0u);
        EXPECT_EQ(WindowBin(range), 0u);
    }
    EXPECT_EQ(WindowBin(nullptr), 0u);
    for (unsigned char* b : blocks) FreeMemory(b);
}

// Unloading frees both pools with everything in them. Whatever runs later
// (static destructors, threads that still hold cached blocks) must not reach
// the freed memory, and the pools come back when used again.
TEST(PoolLifetime, DetachFreesEverythingAndThePoolsComeBack) {
    const bool pooled = !zelk::testing::PoolsPassThrough();
    std::vector<void*> memory = {AllocMemory(16), AllocMemory(5000), AllocMemory(262144),
                                 AllocMemory(400000)};
    void* parser = zelk::message::AllocParserBlock();

    // A thread whose cache holds blocks of the pools about to be freed.
    std::mutex m;
    std::condition_variable cv;
    bool warmed = false;
    bool detached = false;
    bool threadOk = false;
    std::thread holder([&] {
        std::vector<void*> warm;
        for (int i = 0; i < 32; ++i) warm.push_back(AllocMemory(64));
        void* p = zelk::message::AllocParserBlock();
        for (void* w : warm) FreeMemory(w);
        zelk::message::FreeParserBlock(p);
        {
            std::unique_lock<std::mutex> lock(m);
            warmed = true;
            cv.notify_all();
            cv.wait(lock, [&] { return detached; });
        }
        // The cache is stale now: what it hands out must be fresh memory.
        std::vector<unsigned char*> blocks;
        for (int i = 0; i < 32; ++i) blocks.push_back(static_cast<unsigned char*>(AllocMemory(64)));
        bool ok = true;
        for (unsigned char* b : blocks) {
            if (b == nullptr) { ok = false; continue; }
            std::memset(b, 0xA5, 64);
        }
        for (unsigned char* b : blocks) FreeMemory(b);
        threadOk = ok;
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return warmed; });
    }

    if (!pooled) {  // blocks live at detach would stay for the leak checker
        for (void* b : memory) FreeMemory(b);
        zelk::message::FreeParserBlock(parser);
    }
    zelk::runtime::DetachProcess();
    if (pooled) {
        EXPECT_EQ(LiveMemoryBlocks(), 0u);
        EXPECT_EQ(LiveParserBlocks(), 0u);
        // Releasing blocks of the freed pools does nothing.
        for (void* b : memory) FreeMemory(b);
        zelk::message::FreeParserBlock(parser);
        EXPECT_EQ(LiveMemoryBlocks(), 0u);
        EXPECT_EQ(LiveParserBlocks(), 0u);
    }
    zelk::runtime::ShrinkMemoryPool();  // no pool: nothing to do
    {
        std::lock_guard<std::mutex> lock(m);
        detached = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_TRUE(threadOk);

    // A pool missing at first use is created then; attaching again is harmless.
    Filled b = AllocFilled(1000, 77);
    ASSERT_NE(b.data, nullptr);
    CParser* object = AllocParser();
    ASSERT_NE(object, nullptr);
    zelk::runtime::AttachProcess();
    object->AddStrParam(1, "still here");
    zelk::runtime::ShrinkMemoryPool();
    char* s = nullptr;
    EXPECT_EQ(object->GetStrParam(1, &s), 1);
    EXPECT_STREQ(s, "still here");
    EXPECT_TRUE(Intact(b));
    FreeParser(object);
    FreeMemory(b.data);
    if (pooled) {
        EXPECT_EQ(LiveMemoryBlocks(), 0u);
        EXPECT_EQ(LiveParserBlocks(), 0u);
    }
}

// Threads that find the pools missing at the same moment all work from one
// pool each: a second creation would orphan the blocks taken from the first
// (their release would then go uncounted). The race is narrow, so this
// catches a missing serialisation only now and then; it always checks that
// first use from many threads at once works.
TEST(PoolLifetime, ThreadsRacingToCreateAMissingPoolShareOne) {
    const bool pooled = !zelk::testing::PoolsPassThrough();
    const std::size_t memoryBefore = pooled ? 0 : LiveMemoryBlocks();
    const std::size_t parsersBefore = pooled ? 0 : LiveParserBlocks();
    zelk::runtime::DetachProcess();
    std::atomic<bool> go{false};
    std::atomic<unsigned> damaged{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            std::vector<Filled> blocks;
            std::vector<void*> parsers;
            for (unsigned i = 0; i < 200; ++i) {
                blocks.push_back(AllocFilled(i % 3 == 0 ? 300000u : 64u * (i % 50), t * 1000 + i));
                parsers.push_back(zelk::message::AllocParserBlock());
            }
            for (const Filled& b : blocks) {
                if (b.data == nullptr || !Intact(b)) ++damaged;
                FreeMemory(b.data);
            }
            for (void* p : parsers) {
                if (p == nullptr) ++damaged;
                zelk::message::FreeParserBlock(p);
            }
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(damaged.load(), 0u);
    EXPECT_EQ(LiveMemoryBlocks(), memoryBefore);
    EXPECT_EQ(LiveParserBlocks(), parsersBefore);
}

// A thread that ends gives its cached blocks back, so that threads coming and
// going do not make the pool grow.
TEST(PoolThreads, EndedThreadsHandTheirCachedBlocksBack) {
    if (zelk::testing::PoolsPassThrough()) GTEST_SKIP() << "no caches here";
    auto churn = [] {
        std::vector<void*> blocks;
        for (int i = 0; i < 1000; ++i) blocks.push_back(AllocMemory(1024));
        for (void* b : blocks) FreeMemory(b);
    };
    const std::size_t live = LiveMemoryBlocks();
    std::thread(churn).join();  // the pool's first segments for the class
    const std::size_t mapped = zelk::testing::MemoryPoolMappedBytes();
    for (int t = 0; t < 64; ++t) std::thread(churn).join();
    // Each thread could keep over 100 KiB; 64 of them kept would show.
    EXPECT_LE(zelk::testing::MemoryPoolMappedBytes(), mapped + (2u << 20));
    EXPECT_EQ(LiveMemoryBlocks(), live);
}

}  // namespace
