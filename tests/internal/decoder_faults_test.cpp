// Receiving when the platform or the pool lets us down: failed writes into a
// received file, names already taken, failed creations, and allocation
// failure at each allocation in turn. Nothing may crash, leak, report success
// or leave a partial file on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ZelkParser.h"
#include "cipher/cipher.h"
#include "decoder_fixtures.h"
#include "platform/platform.h"
#include "runtime/pools.h"

using zelk::cipher::EncryptBody;

using namespace zelk_test;
namespace platform = zelk::platform;

namespace {

// File services that pass through to the platform's own, with faults on call.
struct FaultyFiles {
    // Static because Write and Create go into the services table as plain functions and have no
    // object to reach. The values therefore outlive an instance; the constructor resets them, and
    // tests that loop reset the counters again for each round.
    static inline int writeCalls = 0;
    static inline int failWriteAt = 0;      // 1-based; 0 never
    static inline int createCalls = 0;
    static inline int reportExists = 0;     // the first n creations find the name taken
    static inline bool failCreate = false;  // creations fail for another reason
    static inline std::vector<std::string> names;

    static bool Write(platform::FileHandle f, const void* data, uint32_t size) {
        // The count goes up before the comparison, so the first write is number 1 and a
        // failWriteAt of 0 never matches. A failed write is counted too, and nothing of it reaches
        // the disk.
        if (++writeCalls == failWriteAt) return false;
        return platform::NativeFiles().Write(f, data, size);
    }
    static platform::FileHandle Create(const char* path, bool* exists) {
        ++createCalls;
        // Recorded before any fault applies, so names contains the refused tries as well, in the
        // order they were made.
        names.push_back(path);
        // With reportExists at 99, tries 1 to 99 find the name taken and try 100 goes on to the
        // checks below. Setting exists is what tells this failure from the failCreate one, as both
        // return kNoFile.
        if (createCalls <= reportExists) {
            *exists = true;
            return platform::kNoFile;
        }
        if (failCreate) {
            *exists = false;
            return platform::kNoFile;
        }
        return platform::NativeFiles().CreateExclusive(path, exists);
    }

    // Clears what an earlier instance left, then installs the table. A second instance alive at
    // the same time would share the counters, and whichever died first would uninstall the table
    // of both.
    FaultyFiles() {
        writeCalls = failWriteAt = createCalls = reportExists = 0;
        failCreate = false;
        names.clear();
        // Starts from the native table so that every service other than the two replaced below
        // keeps working unchanged.
        ops = platform::NativeFiles();
        ops.Write = Write;
        ops.CreateExclusive = Create;
        platform::SetFileOpsForTesting(&ops);
    }
    // Uninstalls the table before the member it points to is destroyed.
    ~FaultyFiles() { platform::SetFileOpsForTesting(nullptr); }
    // A copy's destructor would uninstall the table while the original still relies on it.
    FaultyFiles(const FaultyFiles&) = delete;
    FaultyFiles& operator=(const FaultyFiles&) = delete;

    // Handed over by address, so it has to live as long as the faults are meant to apply.
    platform::FileOps ops;
};

// Lets the given number of allocations succeed and makes the later ones fail until the scope ends;
// -1 switches the faults off again. As a scope it does so even when an ASSERT returns early.
struct AllocationFailureScope {
    explicit AllocationFailureScope(long successes) { zelk::testing::FailAllocationsAfter(successes); }
    ~AllocationFailureScope() { zelk::testing::FailAllocationsAfter(-1); }
};

unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                          0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78};

// A parser that puts received files into dir and deciphers with kKey. The caller gives it back
// with FreeParser; the result is null when AllocParser yields null.
CParser* NewIn(const ScratchDir& dir) {
    CParser* p = AllocParser();
    if (p != nullptr) {
        p->SetTempPath(dir.Path().c_str());
        p->SetKey(kKey);
    }
    return p;
}

// A message whose header announces count records and whose body is the plain
// body given, enciphered under kKey.
Bytes Enciphered(unsigned char count, const Bytes& plainBody) {
    // The enciphered form is longer than the plain one. The 32 extra bytes leave room for that,
    // and the length EncryptBody reports cuts the block to its true size below.
    Bytes block(plainBody.size() + 32);
    int32_t length = 0;
    EncryptBody(plainBody.data(), static_cast<int32_t>(plainBody.size()), kKey, block.data(), &length);
    block.resize(static_cast<std::size_t>(length));
    // The header can only be built now, as its length field holds the enciphered size. count is
    // taken as given and not checked against the body, which lets tests announce more or fewer
    // records than they supply.
    return Concat(Header(0x0E0E, 3, 1, count, static_cast<uint32_t>(length)), block);
}

// Each case first runs without faults to learn how many writes it takes, then runs once per write
// with exactly that write failing.
TEST(DecoderFaults, AFailedWriteFailsTheMessageAndRemovesThePartialFile) {
    ScratchDir dir;
    FaultyFiles files;
    const Bytes small = Plain(1, 1, {LenRec(PT_FILE, 1, Pattern(100, 1)), ByteRec(2, 2),
                                     LenRec(PT_FILE, 3, Pattern(30, 2))});
    const Bytes large = Plain(1, 1, {LenRec(PT_FILE, 1, Pattern(100, 1)), ByteRec(2, 2),
                                     LenRec(PT_FILE, 3, Pattern(9000, 2))});
    // Chunk sizes that stage the contents, send them straight from the chunk,
    // or mix both.
    struct Case {
        // A reference, so the cases share small and large, which outlive the loop.
        const Bytes& m;
        std::size_t chunk;
    };
    for (Case c : {Case{small, 1}, Case{large, 700}, Case{large, large.size()}}) {
        const Bytes& m = c.m;
        const std::size_t chunk = c.chunk;
        // Count the writes of a clean run first.
        files.writeCalls = 0;
        files.failWriteAt = 0;
        CParser* clean = NewIn(dir);
        ASSERT_EQ(Feed(*clean, m, {chunk}).back().step, STEP_DONE);
        FreeParser(clean);
        const int writes = files.writeCalls;
        // The fault-free run leaves its received files behind; they would otherwise show up in the
        // listings of the runs below.
        for (const auto& f : dir.Files()) std::filesystem::remove(f);

        // Taken after the fault-free run, so each run below is measured against a state in which
        // the decoder has already worked once.
        const std::size_t base = zelk::testing::LiveMemoryBlocks();
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", write " + std::to_string(n));
            // The counter carries on from run to run; without this reset it would already be past
            // n and no write would fail.
            files.writeCalls = 0;
            files.failWriteAt = n;
            CParser* p = NewIn(dir);
            ASSERT_NE(p, nullptr);
            std::vector<Call> calls = Feed(*p, m, {chunk});
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().step, STEP_ERROR);
            EXPECT_EQ(p->GetStep(), STEP_ERROR);
            // Only the first file can have arrived whole before the failure.
            std::vector<std::string> left = dir.Files();
            char* first = nullptr;
            // first stays null unless the first file is whole, and so tells the checks below which
            // of the two files the failed write belonged to.
            p->GetFileParam(1, &first);
            // The reason names the contents being written: the first file's
            // at 17, or, once that one is whole, the second's at 126.
            EXPECT_EQ(p->GetErrorCode(), ZELK_E_FILE_WRITE);
            // The header takes 11 bytes and a file record's head 6 (type, id, four of length), so
            // the first contents start at 17. Adding 100 bytes of contents, 3 for the byte record
            // and 6 for the next head gives 126.
            EXPECT_EQ(p->GetErrorOffset(), first != nullptr ? 126u : 17u);
            // The file being written when the write failed is gone, name and all.
            char* second = nullptr;
            // The failure may come before record 3 is reached, so the parameter need not exist. If
            // it does, it must carry no name.
            if (p->GetFileParam(3, &second) == 1) {
                EXPECT_EQ(second, nullptr);
            }
            if (first != nullptr) {
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(left[0], first);
                EXPECT_EQ(ReadFile(first), Pattern(100, 1));
            } else {
                EXPECT_TRUE(left.empty());
            }
            FreeParser(p);
            EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
            for (const auto& f : dir.Files()) std::filesystem::remove(f);
        }
    }
}

// StreamInEx moves long runs of file contents in one write: when such a write
// fails (or the one StreamIn makes for the contents' end), the message fails
// just the same, and the partial file goes with it.
TEST(DecoderFaults, AFailedWriteOfALongRunFailsTheMessageToo) {
    ScratchDir dir;
    FaultyFiles files;
    const Bytes m = Plain(1, 1, {LenRec(PT_FILE, 1, Pattern(50000, 4)), ByteRec(2, 2)});
    files.failWriteAt = 0;
    CParser* clean = NewIn(dir);
    int used = 0;
    ASSERT_EQ(clean->StreamInEx(m.data(), static_cast<int>(m.size()), &used), STEP_DONE);
    FreeParser(clean);
    const int writes = files.writeCalls;
    // With fewer than two writes the loop below would not reach both the long run's write and the
    // one that follows it.
    ASSERT_GE(writes, 2);
    for (const auto& f : dir.Files()) std::filesystem::remove(f);

    const std::size_t base = zelk::testing::LiveMemoryBlocks();
    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        files.writeCalls = 0;
        files.failWriteAt = n;
        CParser* p = NewIn(dir);
        // No valid count is -1, so the range check below also proves that the call set used.
        used = -1;
        EXPECT_EQ(p->StreamInEx(m.data(), static_cast<int>(m.size()), &used), STEP_ERROR);
        EXPECT_EQ(p->GetStep(), STEP_ERROR);
        EXPECT_GT(used, 0);
        EXPECT_LE(used, static_cast<int>(m.size()));
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_FILE_WRITE);
        // The same for every n: the offset is where the contents start, 11 + 6, and not how far
        // the writing had got.
        EXPECT_EQ(p->GetErrorOffset(), 17u);
        EXPECT_TRUE(dir.Files().empty());
        char* name = nullptr;
        // The record is still listed as a parameter after the failure, but with a null name.
        EXPECT_EQ(p->GetFileParam(1, &name), 1);
        EXPECT_EQ(name, nullptr);
        FreeParser(p);
        EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
    }
}

TEST(DecoderFaults, TakenNamesAreRetriedUpToAHundredTimes) {
    ScratchDir dir;
    FaultyFiles files;
    const Bytes m = Plain(1, 1, {LenRec(PT_FILE, 1, {1, 2, 3})});
    const std::size_t base = zelk::testing::LiveMemoryBlocks();
    struct Case {
        int taken;
        int step;
    };
    // One name taken means 2 tries, 99 mean 100 with the last succeeding. With 100 taken the
    // decoder gives up after try 100, which is why the expected count is capped.
    for (Case c : {Case{1, STEP_DONE}, Case{99, STEP_DONE}, Case{100, STEP_ERROR}}) {
        SCOPED_TRACE(c.taken);
        files.createCalls = 0;
        files.names.clear();
        files.reportExists = c.taken;
        CParser* p = NewIn(dir);
        int used = -1;
        // m is const and shared by the cases, so StreamIn works on a writable copy.
        Bytes copy = m;
        EXPECT_EQ(p->StreamIn(copy.data(), static_cast<int>(copy.size()), &used), c.step);
        EXPECT_EQ(files.createCalls, std::min(c.taken + 1, 100));
        // Every try draws a new name.
        std::vector<std::string> sorted = files.names;
        // unique only finds duplicates that stand next to each other, hence the sort; a copy is
        // sorted because names.back() is needed in order below.
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
        char* name = nullptr;
        if (c.step == STEP_DONE) {
            ASSERT_EQ(p->GetFileParam(1, &name), 1);
            EXPECT_EQ(name, files.names.back());
            EXPECT_EQ(ReadFile(name), (Bytes{1, 2, 3}));
        } else {
            EXPECT_TRUE(dir.Files().empty());
            EXPECT_EQ(p->GetErrorCode(), ZELK_E_FILE_CREATE);
            // A failed creation is reported at the start of the file record, here straight after
            // the 11-byte header, whereas a failed write is reported at the contents.
            EXPECT_EQ(p->GetErrorOffset(), 11u);
        }
        FreeParser(p);
        EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
        for (const auto& f : dir.Files()) std::filesystem::remove(f);
    }
}

TEST(DecoderFaults, ACreationFailureOtherThanATakenNameIsNotRetried) {
    ScratchDir dir;
    FaultyFiles files;
    files.failCreate = true;
    const std::size_t base = zelk::testing::LiveMemoryBlocks();
    Bytes m = Plain(1, 1, {ByteRec(1, 1), LenRec(PT_FILE, 2, {1})});
    CParser* p = NewIn(dir);
    int used = -1;
    EXPECT_EQ(p->StreamIn(m.data(), static_cast<int>(m.size()), &used), STEP_ERROR);
    EXPECT_EQ(files.createCalls, 1);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_FILE_CREATE);
    // The byte record before it takes 3 bytes, so the file record starts at 11 + 3.
    EXPECT_EQ(p->GetErrorOffset(), 14u);
    FreeParser(p);
    EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);  // the name block went back
}

// Raises the number of allowed allocations from 0 until the message gets through, so no count has
// to be kept here when the decoder's allocations change.
TEST(DecoderFaults, AllocationFailureAtEachAllocationInTurn) {
    ScratchDir dir;
    const std::vector<Bytes> messages = {
        Plain(1, 1, {StrRec(1, "abc"), LenRec(PT_DATA, 2, Pattern(5000, 3)), LenRec(PT_FILE, 3, Pattern(300, 4)),
                     LenRec(PT_GUID, 4, Pattern(16, 5)), LenRec(PT_VARIANT, 5, Pattern(8, 6))}),
        Header(1, 1, 1, 1, 16),  // enciphered: the whole-message buffer
        Enciphered(2, Body({StrRec(1, "abc"), LenRec(PT_DATA, 2, Pattern(100, 8))})),  // and the plain one
    };
    for (const Bytes& m : messages) {
        for (std::size_t chunk : {std::size_t{1}, m.size()}) {
            const std::size_t base = zelk::testing::LiveMemoryBlocks();
            for (long n = 0;; ++n) {
                SCOPED_TRACE("chunk " + std::to_string(chunk) + ", successes " + std::to_string(n));
                // Ends the loop should the message keep failing however many allocations succeed.
                ASSERT_LT(n, 50);
                // Created before the faults start, so that n counts the allocations made while
                // receiving.
                CParser* p = NewIn(dir);
                ASSERT_NE(p, nullptr);
                std::vector<Call> calls;
                {
                    // The inner block ends the faults before the results are checked and the
                    // reference parser is made.
                    AllocationFailureScope fail(n);
                    calls = Feed(*p, m, {chunk});
                }
                ASSERT_FALSE(calls.empty());
                const int last = calls.back().step;
                const bool failed = last == STEP_ERROR;
                if (failed) {
                    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NO_MEMORY);
                }
                // A file that stays arrived whole.
                for (const auto& f : dir.Files()) EXPECT_EQ(ReadFile(f), Pattern(300, 4));
                FreeParser(p);
                EXPECT_EQ(zelk::testing::LiveMemoryBlocks(), base);
                for (const auto& f : dir.Files()) std::filesystem::remove(f);
                // Enough blocks: the message gets as far as it does without faults.
                if (!failed) {
                    CParser* clean = NewIn(dir);
                    std::vector<Call> reference = Feed(*clean, m, {chunk});
                    // Compared with a fault-free run and not with STEP_DONE, since the header-only
                    // message announces 16 bytes that never come and cannot finish.
                    EXPECT_EQ(last, reference.back().step);
                    FreeParser(clean);
                    for (const auto& f : dir.Files()) std::filesystem::remove(f);
                    break;
                }
            }
        }
    }
}

TEST(DecoderEnciphered, ABodyShortOfItsRecordsEndsTheMessage) {
    ScratchDir dir;
    // Offsets count the deciphered body from 11, as if it followed the header.
    struct Case {
        const char* name;
        unsigned char count;
        Bytes body;
        int code;
        ZELK_ULONG offset;
    };
    // A record cut off in its head is reported at its own start: after the 3-byte record that is
    // 11 + 3 = 14. A scalar cut short is reported at its value, past type and id, at 13. A length
    // larger than the rest of the body gets its own code and points at the length field, also 13:
    // it says 10 where 3 bytes follow.
    const std::vector<Case> cases = {
        {"no body at all", 1, {}, ZELK_E_SHORT_BODY, 11},
        {"one record of two", 2, Body({ByteRec(1, 1)}), ZELK_E_SHORT_BODY, 14},
        {"ends inside a head", 2, Body({ByteRec(1, 1), {{PT_DATA, 2, 5, 0}}}), ZELK_E_SHORT_BODY, 14},
        {"ends inside a scalar", 1, Body({{{PT_DWORD, 1, 1, 2}}}), ZELK_E_SHORT_BODY, 13},
        {"ends inside a value", 1, Body({{{PT_DATA, 1, 10, 0, 0, 0, 1, 2, 3}}}), ZELK_E_BAD_LENGTH, 13},
    };
    for (const Case& c : cases) {
        const Bytes m = Enciphered(c.count, c.body);
        for (std::size_t chunk : {std::size_t{1}, m.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            CParser* p = NewIn(dir);
            std::size_t total = 0;
            std::vector<Call> calls = Feed(*p, m, {chunk}, &total);
            EXPECT_EQ(calls.back().step, STEP_ERROR);
            // The failure comes with the block's last byte, in the last chunk, and that chunk
            // still counts as consumed in full.
            EXPECT_EQ(calls.back().used, static_cast<int>(chunk));
            EXPECT_EQ(total, m.size());
            EXPECT_EQ(p->GetErrorCode(), c.code);
            EXPECT_EQ(p->GetErrorOffset(), c.offset);
            FreeParser(p);
        }
        CParser* p = NewIn(dir);
        int used = -1;
        // A further header follows, so that used can show the failed message stops at its own
        // block and leaves the next one untouched.
        Bytes copy = Concat(m, HeaderOnly11());
        EXPECT_EQ(p->StreamInEx(copy.data(), static_cast<int>(copy.size()), &used), STEP_ERROR) << c.name;
        EXPECT_EQ(used, static_cast<int>(m.size())) << c.name;
        FreeParser(p);
    }
}

TEST(DecoderEnciphered, AValueRunningPastTheBodyKeepsOnlyTheBytesItHad) {
    ScratchDir dir;
    for (unsigned char type : {PT_DATA, PT_STR}) {
        SCOPED_TRACE(static_cast<int>(type));
        // The length field says 200, but three bytes follow it.
        const Bytes m = Enciphered(1, Body({{{type, 1, 200, 0, 0, 0, 'a', 'b', 'c'}}}));
        CParser* p = NewIn(dir);
        int used = -1;
        Bytes copy = m;
        ASSERT_EQ(p->StreamIn(copy.data(), static_cast<int>(copy.size()), &used), STEP_ERROR);
        if (type == PT_DATA) {
            unsigned char* data = nullptr;
            ZELK_ULONG length = 0;
            ASSERT_EQ(p->GetDataParam(1, &data, &length), 1);
            // The length handed out is the 3 bytes received, not the 200 announced; a caller
            // trusting the latter would read past the value.
            EXPECT_EQ(Bytes(data, data + length), (Bytes{'a', 'b', 'c'}));
        } else {
            char* s = nullptr;
            ASSERT_EQ(p->GetStrParam(1, &s), 1);
            // The string getter gives no length, so the shortened value has to be terminated after
            // its third character.
            EXPECT_STREQ(s, "abc");
        }
        FreeParser(p);
    }
}

TEST(DecoderEnciphered, BytesBeyondTheRecordsStayInsideTheMessage) {
    // The block's end, not the records, ends an enciphered message: used
    // counts the whole block, and the next message starts after it.
    ScratchDir dir;
    // The header announces one record while the body holds three, 3 + 3 + 46 = 52 bytes before
    // enciphering.
    const Bytes m = Enciphered(1, Body({ByteRec(1, 0x2A), ByteRec(2, 0x2B), LenRec(PT_DATA, 3, Pattern(40, 1))}));
    Bytes stream = Concat(m, HeaderOnly11());
    CParser* p = NewIn(dir);
    int used = -1;
    EXPECT_EQ(p->StreamIn(stream.data(), static_cast<int>(stream.size()), &used), STEP_DONE);
    EXPECT_EQ(used, static_cast<int>(m.size()));
    unsigned char b = 0;
    EXPECT_EQ(p->GetByteParam(1, &b), 1);
    EXPECT_EQ(b, 0x2A);
    // The second record was never taken as a parameter, and its type reads as 0.
    EXPECT_EQ(p->GetParamType(2), 0);
    FreeParser(p);
}

TEST(DecoderEnciphered, AFileRecordInsideAnEncipheredBodyIsReceived) {
    // This system never sends one, but a peer may.
    ScratchDir dir;
    const Bytes m = Enciphered(1, Body({LenRec(PT_FILE, 1, Pattern(500, 2))}));
    CParser* p = NewIn(dir);
    std::size_t total = 0;
    // Chunks of 7 split the 11-byte header as well as the block, so the message has to be put
    // together over many calls before the file can be compared whole.
    EXPECT_EQ(Feed(*p, m, {7}, &total).back().step, STEP_DONE);
    char* name = nullptr;
    ASSERT_EQ(p->GetFileParam(1, &name), 1);
    EXPECT_EQ(ReadFile(name), Pattern(500, 2));
    FreeParser(p);
}

}  // namespace
