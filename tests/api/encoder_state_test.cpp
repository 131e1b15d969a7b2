// What the sending calls do to an object that is not simply holding a message
// to send: one in the middle of a receive, and one whose message was
// exchanged with another object's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "decoder_fixtures.h"

namespace {

using namespace zelk_test;

// Descriptors the process holds open, or -1 where that cannot be counted.
int OpenDescriptors() {
#if defined(__linux__)
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return ec ? -1 : n;
#else
    return -1;
#endif
}

// A receive broken off by StreamOut or StreamOutHere ends as every other
// interruption does: at once, with no partial received file and no
// descriptor left, and nothing to hand on through Exchange or to leak
// through RemoveParam.
TEST(EncoderState, SendingAnObjectThatIsReceivingFailsTheReceive) {
    ScratchDir dir;
    const Bytes withFile = Plain(1, 1, {ByteRec(9, 1), LenRec(PT_FILE, 1, Pattern(10000, 5))});
    const Bytes withData = Plain(1, 1, {LenRec(PT_DATA, 1, Pattern(10000, 6))});
    Bytes enciphered = Header(1, 1, 1, 1, 24);
    enciphered.resize(11 + 24, 0x5A);

    struct Case {
        const char* name;
        const Bytes* input;
        std::size_t fed;  // bytes of it received before the send
        int stepThen;
        bool here;        // StreamOutHere, else StreamOut
    };
    const Case cases[] = {
        {"inside a received file, StreamOut", &withFile, 5000, STEP_PARAM_VALUE, false},
        {"inside a received file, StreamOutHere", &withFile, 5000, STEP_PARAM_VALUE, true},
        {"at a record head, StreamOut", &withFile, 12, STEP_PARAM_HEAD, false},
        {"inside a data value, StreamOut", &withData, 5000, STEP_PARAM_VALUE, false},
        {"collecting an enciphered body, StreamOut", &enciphered, 16, STEP_CIPHER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = OpenDescriptors();
        CParser* a = AllocParser();
        CParser* b = AllocParser();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        a->SetTempPath(dir.Path().c_str());
        Bytes input = *c.input;
        int used = 0;
        ASSERT_EQ(a->StreamIn(input.data(), static_cast<int>(c.fed), &used), c.stepThen);

        if (c.here) {
            Bytes out(100000);
            EXPECT_EQ(a->StreamOutHere(out.data(), static_cast<ZELK_ULONG>(out.size())), -1);
        } else {
            unsigned char* piece = nullptr;
            int length = -1;
            EXPECT_EQ(a->StreamOut(&piece, &length), STEP_ERROR);
            EXPECT_EQ(piece, nullptr);
            EXPECT_EQ(length, 0);
        }
        EXPECT_EQ(a->GetStep(), STEP_ERROR);
        EXPECT_EQ(a->GetErrorCode(), ZELK_E_STATE);
        EXPECT_TRUE(dir.Files().empty());
        EXPECT_EQ(OpenDescriptors(), descriptors);

        // The receive does not go on, and the object stays failed.
        used = -1;
        EXPECT_EQ(a->StreamIn(input.data() + c.fed, static_cast<int>(input.size() - c.fed), &used), STEP_ERROR);
        EXPECT_EQ(used, 0);

        // What arrived can be moved and removed without a file appearing.
        a->Exchange(b);
        b->RemoveParam(1);
        FreeParser(b);
        FreeParser(a);
        EXPECT_TRUE(dir.Files().empty());
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
}

// The body length belongs to the message, so it changes hands with it.
TEST(EncoderState, ExchangeSwapsTheBodyLength) {
    CParser* a = AllocParser();
    CParser* b = AllocParser();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->SetHeader(3, 4, 0);
    a->AddByteParam(1, 0x11);
    unsigned char* piece = nullptr;
    int length = 0;
    ASSERT_EQ(a->StreamOut(&piece, &length), STEP_DONE);
    ASSERT_EQ(a->GetBodyLen(), 3u);
    Bytes example = Example33();
    int used = 0;
    ASSERT_EQ(b->StreamIn(example.data(), static_cast<int>(example.size()), &used), STEP_DONE);
    ASSERT_EQ(b->GetBodyLen(), 22u);

    a->Exchange(b);
    EXPECT_EQ(a->GetBodyLen(), 22u);
    EXPECT_EQ(b->GetBodyLen(), 3u);
    EXPECT_EQ(a->GetParamCount(), 4u);
    EXPECT_EQ(b->GetParamCount(), 1u);
    FreeParser(a);
    FreeParser(b);
}

}  // namespace
