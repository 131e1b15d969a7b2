// Names for received files: their letters are uniform over the alphabet,
// through a driven source and from the system's own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "codec/tempname.h"
#include "platform/platform.h"

using zelk::codec::MakeTempFileName;

namespace {

namespace platform = zelk::platform;

constexpr int kLetters = 15;

// A source that gives one byte value for up to 1024 bytes, then fails: a
// value that is used makes a name of one letter; a value that is dropped
// makes none.
unsigned g_value = 0;
std::size_t g_given = 0;
bool ConstantSource(void* buffer, std::size_t size) {
    if (g_given + size > 1024) return false;
    g_given += size;
    std::memset(buffer, static_cast<int>(g_value), size);
    return true;
}

// Puts a source in force for the scope of a test.
struct SourceScope {
    explicit SourceScope(zelk::platform::RandomSource source) { zelk::platform::SetRandomSourceForTesting(source); }
    ~SourceScope() { zelk::platform::SetRandomSourceForTesting(nullptr); }
    SourceScope(const SourceScope&) = delete;
    SourceScope& operator=(const SourceScope&) = delete;
};

void CountLetters(const char* name, long counts[26]) {
    const char* letters = name + 1;  // behind the separator of the empty directory
    for (int j = 0; j < kLetters; ++j) {
        ASSERT_GE(letters[j], 'A');
        ASSERT_LE(letters[j], 'Z');
        ++counts[letters[j] - 'A'];
    }
}

TEST(TempNames, EachLetterComesFromAsManyByteValuesAsAnyOther) {
    // 256 = 9 * 26 + 22: an unbiased drawing uses 234 values, 9 for each
    // letter, and drops 22. One that used every value would give 22 letters
    // 10 values and 4 letters 9.
    long counts[26] = {};
    int dropped = 0;
    char name[zelk::platform::kPathRoom];
    SourceScope source(ConstantSource);
    for (g_value = 0; g_value < 256; ++g_value) {
        g_given = 0;
        if (MakeTempFileName("", name) == 0) {
            ++dropped;
            continue;
        }
        ASSERT_EQ(std::strlen(name), 1u + kLetters);
        for (int j = 2; j <= kLetters; ++j) ASSERT_EQ(name[j], name[1]) << g_value;
        CountLetters(name, counts);
    }
    EXPECT_EQ(dropped, 22);
    for (int letter = 0; letter < 26; ++letter) {
        EXPECT_EQ(counts[letter], 9 * kLetters) << static_cast<char>('A' + letter);
    }
}

TEST(TempNames, TheSystemSourcePassesAChiSquareTest) {
    // 300,000 letters from the system's source. Uniform letters give a
    // statistic with 25 degrees of freedom, above 100 with probability
    // 6e-11; the bias of a drawing that kept all 256 values adds about 400.
    long counts[26] = {};
    char name[zelk::platform::kPathRoom];
    constexpr int kNames = 20000;
    for (int i = 0; i < kNames; ++i) {
        ASSERT_EQ(MakeTempFileName("", name), 1);
        CountLetters(name, counts);
    }
    const double expected = kNames * kLetters / 26.0;
    double chi2 = 0;
    for (long c : counts) {
        const double d = static_cast<double>(c) - expected;
        chi2 += d * d / expected;
    }
    EXPECT_LT(chi2, 100.0);
}

TEST(TempNames, TempNamesAreFifteenCapitalsBehindASeparator) {
    char name[260];
    ASSERT_EQ(MakeTempFileName("dir", name), 1);
    ASSERT_EQ(std::strlen(name), 19u);
    EXPECT_EQ(std::string(name, 4), std::string("dir") + platform::kPathSeparator);
    // Letters are spread over the whole alphabet, and names differ.
    int seen[26] = {};
    std::string previous;
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(MakeTempFileName("", name), 1);
        ASSERT_EQ(name[0], platform::kPathSeparator);
        EXPECT_NE(previous, name);
        previous = name;
        for (int j = 1; j < 16; ++j) {
            ASSERT_GE(name[j], 'A');
            ASSERT_LE(name[j], 'Z');
            ++seen[name[j] - 'A'];
        }
    }
    // 30000 letters, about 1154 of each expected (standard deviation 33).
    for (int count : seen) {
        EXPECT_GT(count, 1000);
        EXPECT_LT(count, 1310);
    }

    const std::string fits(zelk::platform::kLongestTempDirectory, 'a');
    const std::string tooLong(zelk::platform::kLongestTempDirectory + 1, 'a');
    EXPECT_EQ(MakeTempFileName(fits.c_str(), name), 1);
    EXPECT_EQ(std::strlen(name), zelk::platform::kPathRoom - 1);
    EXPECT_EQ(MakeTempFileName(tooLong.c_str(), name), 0);
}

}  // namespace
