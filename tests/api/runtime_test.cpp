// The exported free functions: message objects from and back to the library,
// and giving free memory back to the system.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ZelkParser.h>

namespace {

// Reads the object through its getters alone. The EXPECT checks are non-fatal, so one run reports
// each field that is off. The start value of IsNeedReturn is 1 while the other numbers start at 0.
// Ids 1 and 2 are probed because the tests below store a byte and a string under them, so a
// leftover or shared table would answer here.
void ExpectFresh(CParser* p) {
    EXPECT_EQ(p->GetCmd(), 0);
    EXPECT_EQ(p->GetSeq(), 0);
    EXPECT_EQ(p->GetEncrypt(), 0);
    EXPECT_EQ(p->GetParamCount(), 0);
    EXPECT_EQ(p->GetBodyLen(), 0u);
    EXPECT_EQ(p->GetStep(), STEP_IDLE);
    EXPECT_EQ(p->HaveData(), 0);
    EXPECT_EQ(p->IsNeedReturn(), 1);
    EXPECT_EQ(p->GetParamType(1), 0);
    char* s = nullptr;
    EXPECT_EQ(p->GetStrParam(2, &s), 0);
}

// Builds bytes from size and seed alone, so a check can rebuild what was stored instead of keeping
// it. i * 7 repeats every 256 bytes; the i >> 9 term adds one per 512 bytes, which tells later
// blocks from earlier ones. With seed 3, byte 0 is 93, byte 1 is 100 and byte 512 is 94.
std::vector<unsigned char> Pattern(std::size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(seed * 31u + i * 7u + (i >> 9));
    }
    return bytes;
}

// True when the id is found as data with exactly these bytes. The length is compared before
// memcmp, so memcmp reads no further than the reported length, and for an empty expectation the
// returned pointer is not looked at.
bool HoldsData(CParser* p, unsigned char id, const std::vector<unsigned char>& expected) {
    unsigned char* data = nullptr;
    ZELK_ULONG length = 0;
    if (p->GetDataParam(id, &data, &length) != 1) return false;
    if (length != expected.size()) return false;
    return expected.empty() || std::memcmp(data, expected.data(), expected.size()) == 0;
}

// The found check must come first: on a miss s may still be null, and comparing a std::string with
// a null pointer is undefined.
bool HoldsStr(CParser* p, unsigned char id, const std::string& expected) {
    char* s = nullptr;
    return p->GetStrParam(id, &s) == 1 && expected == s;
}

TEST(Runtime, TwoObjectsAreDistinctAndEachStartsEmpty) {
    CParser* a = AllocParser();
    CParser* b = AllocParser();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    const auto pa = reinterpret_cast<std::uintptr_t>(a);
    const auto pb = reinterpret_cast<std::uintptr_t>(b);
    // The addresses are compared as integers because subtracting pointers to unrelated objects is
    // undefined. Taking the smaller from the larger keeps the unsigned result from wrapping, and a
    // distance of at least sizeof(CParser) means the two objects cannot overlap.
    EXPECT_GE(pa > pb ? pa - pb : pb - pa, sizeof(CParser));
    ExpectFresh(a);
    ExpectFresh(b);

    // Only a is changed, in the header, ids 1 and 2 and the return flag, which ExpectFresh reads.
    // Any state the two objects shared would show up in the second check of b.
    a->SetHeader(0x0102, 7, 1);
    a->AddByteParam(1, 0x2A);
    a->AddStrParam(2, "only in a");
    a->SetNeedReturn(0);
    ExpectFresh(b);
    FreeParser(a);
    FreeParser(b);
}

TEST(Runtime, AnObjectHandedOutAgainIsInitialisedAnew) {
    CParser* first = AllocParser();
    ASSERT_NE(first, nullptr);
    const auto data = Pattern(5000, 3);
    // These calls move the header, the parameters and the return flag away from their start
    // values, so a block passed on without a new initialisation fails ExpectFresh.
    first->SetHeader(0x0304, 99, 0x80);
    first->AddByteParam(1, 5);
    first->AddStrParam(2, "left behind");
    first->AddDataParam(3, data.data(), static_cast<ZELK_ULONG>(data.size()));
    first->SetNeedReturn(0);
    first->SetTempPath("/nowhere/else/");
    // Kept only to compare addresses after the free; it must not be dereferenced.
    CParser* const firstAddress = first;
    FreeParser(first);

    // The block just returned is normally the next one handed out; take a few
    // in case it is not, and check every one of them.
    std::vector<CParser*> taken;
    bool reused = false;
    // The objects stay in taken until the end. Freeing one inside the loop could hand the same
    // block back on each pass, and the search would never get past it.
    for (int i = 0; i < 64 && !reused; ++i) {
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        taken.push_back(p);
        reused = p == firstAddress;
        ExpectFresh(p);
    }
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer holds freed memory back
    EXPECT_TRUE(reused);
#endif
    for (CParser* p : taken) FreeParser(p);
}

// The key is no part of what a pool block passes on: an object handed out
// again enciphers under the zero key until its own SetKey.
TEST(Runtime, AnObjectHandedOutAgainDoesNotInheritTheKey) {
    unsigned char key[16];
    // The key bytes run from 0xA0 to 0xAF.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
    CParser* first = AllocParser();
    ASSERT_NE(first, nullptr);
    first->SetKey(key);
    FreeParser(first);

    CParser* p = AllocParser();  // normally the block just given back
    ASSERT_NE(p, nullptr);
    p->SetHeader(1, 2, 1);
    p->AddStrParam(1, "not under the old key");
    unsigned char* piece = nullptr;
    int length = 0;
    // STEP_DONE from this single call means piece and length cover the whole message, so q can
    // take it in one StreamIn. p is freed after q has read the piece, which p handed out.
    ASSERT_EQ(p->StreamOut(&piece, &length), STEP_DONE);

    CParser* q = AllocParser();
    ASSERT_NE(q, nullptr);
    unsigned char zero[16] = {};
    // q gets its key explicitly, so its side of the exchange does not depend on what its own block
    // held before. Had p kept the old key, the two sides would differ and the text would not come
    // back.
    q->SetKey(zero);
    int used = 0;
    ASSERT_EQ(q->StreamIn(piece, length, &used), STEP_DONE);
    char* s = nullptr;
    ASSERT_EQ(q->GetStrParam(1, &s), 1);
    EXPECT_STREQ(s, "not under the old key");
    FreeParser(q);
    FreeParser(p);
}

TEST(Runtime, NullAndIdleCallsDoNothing) {
    // A null pointer must be accepted by FreeParser. The second ShrinkMemory follows the first
    // with nothing freed in between, and the allocation after both must still give a fresh object.
    FreeParser(nullptr);
    ShrinkMemory();
    ShrinkMemory();
    CParser* p = AllocParser();
    ASSERT_NE(p, nullptr);
    ExpectFresh(p);
    FreeParser(p);
}

TEST(Runtime, ShrinkMemoryLeavesLiveObjectsAndTheirParametersIntact) {
    // Sizes from a few bytes up to past the largest pooled block.
    const std::size_t sizes[] = {1, 100, 5000, 70000, 262144, 300000, 1000000};
    // Even-numbered objects stay live and odd ones are dropped, so freed memory comes from between
    // allocations that are still in use.
    std::vector<CParser*> live;
    std::vector<CParser*> dropped;
    for (unsigned n = 0; n < 8; ++n) {
        CParser* p = AllocParser();
        ASSERT_NE(p, nullptr);
        p->SetHeader(static_cast<unsigned short>(n + 1), static_cast<unsigned short>(n), 0);
        for (unsigned i = 0; i < std::size(sizes); ++i) {
            // The index i runs from 0 to 6, so n * 10 + i is a different seed for each object and
            // size: object 2 with sizes[3] uses 23. Data from a wrong object or a wrong parameter
            // is therefore noticed.
            const auto bytes = Pattern(sizes[i], n * 10 + i);
            p->AddDataParam(static_cast<unsigned char>(i), bytes.data(), static_cast<ZELK_ULONG>(bytes.size()));
        }
        // Id 100 lies outside the ids 0 to 6 used for the data. The text is a temporary that dies
        // at the end of this statement, so the later checks can pass only if the message keeps its
        // own copy.
        p->AddStrParam(100, ("object " + std::to_string(n)).c_str());
        (n % 2 == 0 ? live : dropped).push_back(p);
    }
    for (CParser* p : dropped) FreeParser(p);  // free memory for the shrink to give back
    ShrinkMemory();

    // Rebuilds what each live object should hold from its original number. live[3] is object 6:
    // command 7, data seeds 60 to 66, text "object 6". The parameter count is seven data blocks
    // plus one string.
    auto check = [&](const char* when) {
        for (unsigned n = 0; n < live.size(); ++n) {
            CParser* p = live[n];
            const unsigned id = n * 2;  // the object's number when it was made
            EXPECT_EQ(p->GetCmd(), id + 1) << when;
            EXPECT_EQ(p->GetParamCount(), std::size(sizes) + 1) << when;
            for (unsigned i = 0; i < std::size(sizes); ++i) {
                EXPECT_TRUE(HoldsData(p, static_cast<unsigned char>(i), Pattern(sizes[i], id * 10 + i)))
                    << when << ": object " << id << " size " << sizes[i];
            }
            EXPECT_TRUE(HoldsStr(p, 100, "object " + std::to_string(id))) << when;
        }
    };
    check("after shrinking");

    // Memory given back is used again without disturbing the live objects.
    for (CParser* p : live) {
        const auto bytes = Pattern(250000, 9);
        p->AddDataParam(200, bytes.data(), static_cast<ZELK_ULONG>(bytes.size()));
        EXPECT_TRUE(HoldsData(p, 200, bytes));
        // Must go before the next check, which again expects eight parameters in each object.
        p->RemoveParam(200);
    }
    check("after reuse");
    for (CParser* p : live) FreeParser(p);
}

TEST(Runtime, EightThreadsTakeFillReadAndFreeObjectsAtOnce) {
    constexpr unsigned kThreads = 8;
    constexpr unsigned kRounds = 300;
    // Workers count their failures here, and the main thread makes one check after the joins.
    std::atomic<unsigned> failures{0};
    // Each thread leaves a few objects behind for the main thread to free,
    // so that objects also go back from a thread that did not take them.
    std::mutex leftMutex;
    std::vector<std::pair<CParser*, unsigned>> left;

    // A seed is self * 1000 + round with rounds below 300, so no two threads share one. The
    // largest, 7299, fits the 16-bit command.
    auto worker = [&](unsigned self) {
        std::vector<std::pair<CParser*, unsigned>> window;  // object, round it was filled in
        auto verify = [&](CParser* p, unsigned round) {
            const unsigned seed = self * 1000 + round;
            // The size starts at 0 bytes in round 0, climbs to 8924 in round 92 and wraps to 21 in
            // round 93, so small and larger blocks are mixed. It must match the formula used when
            // filling.
            const auto bytes = Pattern(round * 97 % 9000, seed);
            if (p->GetCmd() != static_cast<unsigned short>(seed) || !HoldsData(p, 1, bytes) ||
                !HoldsStr(p, 2, "thread " + std::to_string(self) + " round " + std::to_string(round))) {
                ++failures;
            }
        };
        for (unsigned round = 0; round < kRounds; ++round) {
            CParser* p = AllocParser();
            if (p == nullptr) { ++failures; continue; }
            const unsigned seed = self * 1000 + round;
            const auto bytes = Pattern(round * 97 % 9000, seed);
            p->SetHeader(static_cast<unsigned short>(seed), 1, 0);
            p->AddDataParam(1, bytes.data(), static_cast<ZELK_ULONG>(bytes.size()));
            p->AddStrParam(2, ("thread " + std::to_string(self) + " round " + std::to_string(round)).c_str());
            window.emplace_back(p, round);
            // A fifth object pushes out the oldest, so each one is checked four rounds after it
            // was filled, when the other threads have had time to disturb it. It is verified
            // before it is freed, as its memory may not be read afterwards.
            if (window.size() > 4) {
                verify(window.front().first, window.front().second);
                FreeParser(window.front().first);
                window.erase(window.begin());
            }
        }
        // The last four are verified here because left records no thread number, which the seed
        // and the text need. The lock is taken only afterwards, for the hand-over.
        for (auto& [p, round] : window) verify(p, round);
        std::lock_guard<std::mutex> lock(leftMutex);
        left.insert(left.end(), window.begin(), window.end());
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    // Once all threads are joined, left can be read without the mutex and failures is final.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0u);
    // Eight threads with four objects each make 32.
    EXPECT_EQ(left.size(), kThreads * 4);
    for (auto& [p, round] : left) {
        EXPECT_EQ(p->GetParamCount(), 2);
        FreeParser(p);
    }
}

}  // namespace
