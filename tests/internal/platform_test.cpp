// The platform's own file services, temporary directory and random source
// (and the seam that lets a test replace the source),
// with the results the codec relies on. The same expectations hold on every
// system, so they run unchanged in every build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ZelkParser.h"
#include "codec/tempname.h"
#include "encoder_fixtures.h"
#include "message/slots.h"
#include "platform/copy_run.h"
#include "platform/endian.h"
#include "platform/platform.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using zelk::codec::MakeTempFileName;
using zelk::message::CParserInternals;

namespace {

using zelk_test::Bytes;
using zelk_test::ScratchDir;
using zelk::platform::FileHandle;
using zelk::platform::kNoFile;
using zelk::platform::kPathSeparator;

const zelk::platform::FileOps& Native() { return zelk::platform::NativeFiles(); }

TEST(PlatformBytes, CopyBytesCopiesExactlyNBytesAtEverySizeAndOffset) {
    // The short copies go by size classes with overlapping loads and
    // stores: every size across their edges, at every misalignment, copies
    // exactly its bytes and writes nothing beside them.
    std::vector<unsigned char> src(200);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
    for (std::size_t n = 0; n <= 80; ++n) {
        for (std::size_t offset = 0; offset < 8; ++offset) {
            std::vector<unsigned char> dst(n + 32, 0xEE);
            zelk::CopyBytes(dst.data() + 16 + offset % 4, src.data() + offset, n);
            for (std::size_t i = 0; i < dst.size(); ++i) {
                const std::size_t at = 16 + offset % 4;
                const unsigned char want = i >= at && i < at + n ? src[offset + i - at] : 0xEE;
                ASSERT_EQ(dst[i], want) << "n " << n << ", offset " << offset << ", byte " << i;
            }
        }
    }
}

TEST(PlatformBytes, CopyRunCopiesExactlyNBytesAcrossItsBlockEdges) {
    // Long runs a little ahead of their source modulo 4 KiB go by 128-byte
    // blocks, then 32-byte blocks, then one last 32-byte block that overlaps
    // the one before; the others go to memcpy. Sizes on both sides of each
    // of those edges (and of the size where the loop starts), at distances
    // on both sides of the window and several misalignments, copy exactly
    // their bytes and write nothing beside them.
    constexpr std::size_t kSrcRoom = 4096 + 64;
    constexpr std::size_t kGap = 8192;  // dst region starts this far (plus the distance) behind src
    std::vector<unsigned char> buffer(kGap + 4096 + kSrcRoom + 4096 + 256);
    const std::size_t sizes[] = {0, 1, 31, 32, 33, 127, 255, 256, 257, 287, 288, 289, 383, 384, 385, 415, 4079, 4096};
    for (std::size_t distance : {0u, 17u, 49u, 255u, 256u, 2048u, 4095u}) {
        for (std::size_t offset : {0u, 1u, 15u, 31u}) {
            for (std::size_t n : sizes) {
                for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 13 + 5);
                unsigned char* const src = buffer.data() + offset;
                const std::size_t at = offset + kGap + distance;  // dst - src = kGap + distance
                const std::vector<unsigned char> before = buffer;
                zelk::CopyRun(buffer.data() + at, src, n);
                for (std::size_t i = 0; i < buffer.size(); ++i) {
                    const unsigned char want = i >= at && i < at + n ? before[offset + i - at] : before[i];
                    ASSERT_EQ(buffer[i], want) << "n " << n << ", distance " << distance << ", offset " << offset
                                               << ", byte " << i;
                }
            }
        }
    }
}

TEST(PlatformFiles, SizeByNameFindsOnlyThatRegularFile) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    dir.Write("file", Bytes(1234, 0xAB));
    dir.Write("empty", {});
    const struct {
        std::string name;
        int64_t size;
    } cases[] = {
        {"file", 1234},
        {"empty", 0},
        {"missing", -1},
        {"", -1},        // the directory itself
        {"f*", -1},      // a pattern is no name, even where it would match
        {"fil?", -1},
        {"*", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Native().SizeByName(dir.File(c.name).c_str()), c.size) << "'" << c.name << "'";
    }
}

TEST(PlatformFiles, CreateExclusiveNeverTakesAnExistingName) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string taken = dir.Write("taken", {1, 2, 3});

    bool exists = true;
    FileHandle fresh = Native().CreateExclusive(dir.File("fresh").c_str(), &exists);
    ASSERT_NE(fresh, kNoFile);
    EXPECT_FALSE(exists);
    Native().Close(fresh);

    exists = false;
    EXPECT_EQ(Native().CreateExclusive(taken.c_str(), &exists), kNoFile);
    EXPECT_TRUE(exists);
    EXPECT_EQ(Native().SizeByName(taken.c_str()), 3) << "the taken file is left as it was";

    exists = true;
    std::string inMissingDir = dir.File("no-such-dir") + kPathSeparator + "f";
    EXPECT_EQ(Native().CreateExclusive(inMissingDir.c_str(), &exists), kNoFile);
    EXPECT_FALSE(exists) << "a missing directory is not a taken name";
}

#if !defined(_WIN32)
// A link planted under the chosen name, even one to a file that does not exist
// yet, is a taken name: nothing is created or written through it. A new file
// is open to its owner alone.
TEST(PlatformFiles, CreateExclusiveFollowsNoLinkAndKeepsTheFilePrivate) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string target = dir.File("target");
    const std::string existing = dir.Write("existing", {7});
    for (const std::string& pointsTo : {target, existing}) {
        const std::string link = dir.File("link-to-" + std::filesystem::path(pointsTo).filename().string());
        ASSERT_EQ(::symlink(pointsTo.c_str(), link.c_str()), 0);
        bool exists = false;
        EXPECT_EQ(Native().CreateExclusive(link.c_str(), &exists), kNoFile) << pointsTo;
        EXPECT_TRUE(exists) << pointsTo;
    }
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(Native().SizeByName(existing.c_str()), 1);

    bool exists = true;
    FileHandle fresh = Native().CreateExclusive(dir.File("private").c_str(), &exists);
    ASSERT_NE(fresh, kNoFile);
    Native().Close(fresh);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}
#endif

// A received file is written while the host may already read it, and a file
// being sent may be written by others meanwhile: the sharing both sides ask
// for must let the other in.
TEST(PlatformFiles, WriteReadAndRemoveWhileShared) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string name = dir.File("shared");
    bool exists = false;
    FileHandle out = Native().CreateExclusive(name.c_str(), &exists);
    ASSERT_NE(out, kNoFile);
    const Bytes data = zelk_test::Pattern(70000, 3);
    ASSERT_TRUE(Native().Write(out, data.data(), 40000));

    FileHandle in = Native().OpenForReading(name.c_str());
    ASSERT_NE(in, kNoFile) << "a file being written can be opened for reading";
    ASSERT_TRUE(Native().Write(out, data.data() + 40000, 30000));
    EXPECT_EQ(Native().SizeOfOpen(in), 70000);
    EXPECT_EQ(Native().SizeOfOpen(out), 70000);

    Bytes back(80000);
    EXPECT_EQ(Native().Read(in, back.data(), 50000), 50000);
    EXPECT_EQ(Native().Read(in, back.data() + 50000, 30000), 20000) << "short at the end";
    EXPECT_EQ(Native().Read(in, back.data(), 10), 0) << "nothing past the end";
    back.resize(70000);
    EXPECT_EQ(back, data);
    Native().Close(in);
    Native().Close(out);
    Native().Close(kNoFile);  // nothing open: nothing to do

    EXPECT_TRUE(Native().Remove(name.c_str()));
    EXPECT_EQ(Native().SizeByName(name.c_str()), -1);
    EXPECT_FALSE(Native().Remove(name.c_str()));
    EXPECT_EQ(Native().OpenForReading(name.c_str()), kNoFile);
}

TEST(PlatformTemp, DirectoryEndsWithTheSeparatorAndIsRefusedWhenItDoesNotFit) {
    char path[260];
    ASSERT_TRUE(zelk::platform::TempDirectory(path, sizeof path));
    const std::size_t n = std::strlen(path);
    ASSERT_GT(n, 1u);
    EXPECT_EQ(path[n - 1], kPathSeparator);

    char small[260];
    EXPECT_FALSE(zelk::platform::TempDirectory(small, n)) << "no room for the terminator";
    ASSERT_TRUE(zelk::platform::TempDirectory(small, n + 1));
    EXPECT_STREQ(small, path);
}

#if !defined(_WIN32)
// TMPDIR is taken when it is an absolute directory short enough for received
// files to be named under it, and /tmp otherwise.
TEST(PlatformTemp, TmpdirIsTakenOnlyWhenReceivedFilesFitUnderIt) {
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    // With the separator that closes it, one fits and one is a character too long.
    const std::string fits = "/" + std::string(zelk::platform::kLongestTempDirectory - 2, 'd');
    const std::string tooLong = "/" + std::string(zelk::platform::kLongestTempDirectory - 1, 'd');
    const struct {
        const char* value;
        std::string expected;
    } cases[] = {
        {"/var/tmp", "/var/tmp/"},
        {"/var/tmp/", "/var/tmp/"},
        {"relative/dir", "/tmp/"},
        {fits.c_str(), fits + "/"},
        {tooLong.c_str(), "/tmp/"},
    };
    for (const auto& c : cases) {
        ::setenv("TMPDIR", c.value, 1);
        char path[260];
        ASSERT_TRUE(zelk::platform::TempDirectory(path, sizeof path)) << c.value;
        EXPECT_EQ(std::string(path), c.expected) << c.value;
    }
    if (saved != nullptr) {
        ::setenv("TMPDIR", savedValue.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// An object looks the directory up when it first needs it, not when it is
// made: one made before TMPDIR changes receives under the new directory.
// A path the host set is used as it is.
TEST(PlatformTemp, AnObjectLooksTheDirectoryUpOnFirstUse) {
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    CParser* p = AllocParser();
    CParser* q = AllocParser();
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    ::setenv("TMPDIR", "/var/tmp", 1);
    const char* path = CParserInternals::TempPath(*p);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/var/tmp/");
    ::setenv("TMPDIR", "/nowhere", 1);
    EXPECT_STREQ(CParserInternals::TempPath(*p), "/var/tmp/") << "kept once looked up";
    q->SetTempPath("/srv/in/");
    EXPECT_STREQ(CParserInternals::TempPath(*q), "/srv/in/");
    FreeParser(q);
    FreeParser(p);
    if (saved != nullptr) {
        ::setenv("TMPDIR", savedValue.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// The pools' lock is ready in zero-initialised storage, which holds where the
// system's static initialiser for a mutex is all zero bytes.
TEST(PlatformLock, TheSystemsMutexInitialiserIsAllZero) {
    const pthread_mutex_t initial = PTHREAD_MUTEX_INITIALIZER;
    unsigned char bytes[sizeof initial];
    std::memcpy(bytes, &initial, sizeof initial);
    for (unsigned char b : bytes) EXPECT_EQ(b, 0);
}
#endif

TEST(PlatformRandom, FillsEveryByteAndDiffersBetweenCalls) {
    // Large enough to cross any per-call limit of the system source.
    std::vector<unsigned char> a(200000, 0), b(200000, 0);
    ASSERT_TRUE(zelk::platform::RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(zelk::platform::RandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // Every 64-byte run got written: none is still all zero.
    for (std::size_t i = 0; i + 64 <= a.size(); i += 64) {
        bool allZero = true;
        for (std::size_t j = i; j < i + 64; ++j) allZero = allZero && a[j] == 0;
        ASSERT_FALSE(allZero) << "bytes " << i << " to " << i + 63;
    }
    EXPECT_TRUE(zelk::platform::RandomBytes(nullptr, 0));
}

// A test's source takes the system's place for every user of RandomBytes
// (received-file names among them) until it is removed again.
unsigned g_nextTestByte = 0;
bool CountingSource(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(g_nextTestByte++);
    return true;
}
bool FailingSource(void*, std::size_t) { return false; }

TEST(PlatformRandom, ATestSourceStandsInForTheSystemsUntilRemoved) {
    struct Restore {
        ~Restore() { zelk::platform::SetRandomSourceForTesting(nullptr); }
    } restore;

    zelk::platform::SetRandomSourceForTesting(&CountingSource);
    unsigned char bytes[4] = {};
    ASSERT_TRUE(zelk::platform::RandomBytes(bytes, sizeof bytes));
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4), (std::vector<unsigned char>{0, 1, 2, 3}));
    char name[zelk::platform::kPathRoom];
    ASSERT_EQ(MakeTempFileName("dir", name), 1);
    EXPECT_STREQ(name + 4, "EFGHIJKLMNOPQRS") << "the letters come from the source in force";

    zelk::platform::SetRandomSourceForTesting(&FailingSource);
    EXPECT_FALSE(zelk::platform::RandomBytes(bytes, sizeof bytes));
    EXPECT_EQ(MakeTempFileName("dir", name), 0);

    zelk::platform::SetRandomSourceForTesting(nullptr);
    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_TRUE(zelk::platform::RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(zelk::platform::RandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b) << "the system's source is back";
}

}  // namespace
