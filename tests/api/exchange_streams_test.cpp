// Exchange while a message is streaming out or in. A stream walks its own
// table by position (slot, bytes of the value done, the open file), so it
// cannot go on over the table it gets: it ends as failed, its files dealt
// with as Reset deals with them, and neither object reads or writes outside
// the blocks it now holds.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "decoder_fixtures.h"

namespace {

using namespace zelk_test;

// A message with one short data value: the table a stream is handed.
void FillShort(CParser& p) {
    p.SetHeader(7, 7, 0);
    const Bytes ten = Pattern(10, 9);
    p.AddDataParam(1, ten.data(), static_cast<ZELK_ULONG>(ten.size()));
}

TEST(ExchangeStreams, AStreamInProgressEndsAsFailed) {
    ScratchDir dir;
    const std::string hostFile = dir.Path() + kSeparator + "host-file";
    WriteFile(hostFile, Pattern(20000, 3));
    const Bytes longData = Pattern(10000, 4);
    const Bytes received = Plain(1, 1, {LenRec(PT_DATA, 1, longData)});
    const Bytes receivedFile = Plain(1, 1, {LenRec(PT_FILE, 1, Pattern(10000, 5))});

    struct Case {
        const char* name;
        bool out;            // streaming out, else in
        bool withFile;
        const Bytes* input;  // streaming in: the message, of which the first 5000 bytes go in
    };
    const Case cases[] = {
        {"streaming out inside a long value", true, false, nullptr},
        {"streaming out inside a host's file", true, true, nullptr},
        {"streaming in inside a long value", false, false, &received},
        {"streaming in inside a received file", false, true, &receivedFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CParser* a = AllocParser();
        CParser* b = AllocParser();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        a->SetTempPath(dir.Path().c_str());
        b->SetTempPath(dir.Path().c_str());
        unsigned char* piece = nullptr;
        int length = 0;
        int used = 0;
        if (c.out) {
            a->SetHeader(1, 1, 0);
            if (c.withFile) {
                a->AddFileParam(1, hostFile.c_str());
            } else {
                a->AddDataParam(1, longData.data(), static_cast<ZELK_ULONG>(longData.size()));
            }
            ASSERT_EQ(a->StreamOut(&piece, &length), STEP_PARAM_VALUE);
            // b holds a received message: its object deletes files it did not
            // receive whole.
            ASSERT_EQ(b->StreamIn(received.data(),
                                  static_cast<int>(received.size()), &used),
                      STEP_PARAM_VALUE);
        } else {
            ASSERT_EQ(a->StreamIn(c.input->data(), 5000, &used), STEP_PARAM_VALUE);
            FillShort(*b);
        }

        a->Exchange(b);
        EXPECT_EQ(a->GetStep(), STEP_ERROR);
        if (c.out) {
            EXPECT_EQ(a->StreamOut(&piece, &length), STEP_ERROR);
        } else {
            used = -1;
            EXPECT_EQ(a->StreamIn(c.input->data() + 5000,
                                  static_cast<int>(c.input->size() - 5000), &used),
                      STEP_ERROR);
            EXPECT_EQ(used, 0);
        }
        b->Reset(0);
        a->Reset(0);
        // The host's file stays; a received file that did not arrive whole
        // does not.
        std::vector<std::string> left = dir.Files();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0], hostFile);
        EXPECT_EQ(ReadFile(hostFile), Pattern(20000, 3));
        FreeParser(a);
        FreeParser(b);
    }
}

}  // namespace
