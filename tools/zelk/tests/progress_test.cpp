// The progress line's text: units, the share done and the time left.
#include <gtest/gtest.h>

#include "../progress.h"

namespace {

using zelktool::ByteCount;
using zelktool::ProgressText;

TEST(ProgressText, CountsInUnitsThatNeverShowAThousand) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {{0, "0 B"},           {999, "999 B"},         {1000, "1.0 kB"},
                          {999949, "999.9 kB"}, {999950, "1.0 MB"},     {12345678, "12.3 MB"},
                          {4000000000, "4.0 GB"}, {UINT64_MAX, "18.4 EB"}};
    for (const Case& c : cases) EXPECT_EQ(ByteCount(c.bytes), c.text) << c.bytes;
}

TEST(ProgressText, ShowsTotalShareRateAndTimeLeftWhenTheTotalIsKnown) {
    struct Case {
        uint64_t bytes, total;
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {12300000, 50000000, 2, "received: 12.3 MB of 50.0 MB (24%), 6.2 MB/s, 7 s left"},
        // Rounded down: 100% only when done, and then no time left.
        {49999999, 50000000, 10, "received: 50.0 MB of 50.0 MB (99%), 5.0 MB/s, 1 s left"},
        {50000000, 50000000, 10, "received: 50.0 MB of 50.0 MB (100%), 5.0 MB/s"},
        {1000, 100000000, 1, "received: 1.0 kB of 100.0 MB (0%), 1.0 kB/s, 27:46:39 left"},
        {1000000, 61000000, 1, "received: 1.0 MB of 61.0 MB (1%), 1.0 MB/s, 1:00 left"},
        // Unknown total, or one the count has passed: bytes and rate only.
        {5000, 0, 1, "received: 5.0 kB, 5.0 kB/s"},
        {5000, 4000, 1, "received: 5.0 kB, 5.0 kB/s"},
        // No time yet: no rate.
        {5000, 10000, 0, "received: 5.0 kB of 10.0 kB (50%)"},
    };
    for (const Case& c : cases) EXPECT_EQ(ProgressText("received", c.bytes, c.total, c.seconds), c.text);
}

}  // namespace
