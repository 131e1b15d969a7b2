// Why sending failed: the reason each failure of StreamOut, StreamOutHere and
// GuessMaxSize leaves in the object. (Failures that need a file or memory to
// misbehave on cue are in the internal encoder fault tests.)
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <ZelkParser.h>

#include "encoder_fixtures.h"
#include "parser_handle.h"

using namespace zelk_test;

namespace {

// What a case works with: a fresh parser, and a directory of its own for the files it names. Both
// are references, so the loop that runs the cases must keep the objects alive for the whole call.
struct Scene {
    CParser& p;
    const ScratchDir& dir;
};

// The value takes n + 6 bytes of the body, since a type, an id and a four-byte length go before
// it. The Add's outcome is not checked here; a refusal would show in the parser's error code.
void AddValue(CParser& p, unsigned char id, std::size_t n) {
    const Bytes value = Pattern(n, id);
    p.AddDataParam(id, value.data(), static_cast<ZELK_ULONG>(value.size()));
}

// Makes a single StreamOut call and drops the piece, since these tests look only at the step, or
// at -1 for a failure.
int StreamOnce(CParser& p) {
    unsigned char* data = nullptr;
    int length = 0;
    return p.StreamOut(&data, &length);
}

// Streams until the end or a failure; the last step.
int StreamToTheEnd(CParser& p) { return StreamPieces(p).back().step; }

TEST(EncoderErrors, EachCauseGivesItsCode) {
    struct Case {
        const char* name;
        // Builds the message and makes the failing call; returns its result.
        std::function<long(Scene)> run;
        // A long, so that one table can hold both the -1 of the streaming calls and the 0 with
        // which GuessMaxSize reports failure.
        long result;
        int code;
    };
    // Adds a file parameter whose path was never written. The Add accepts the name as it is, so
    // the failure comes only when a later call needs the file.
    auto unsent = [](CParser& p, const ScratchDir& dir) {
        p.AddFileParam(2, dir.File("missing").c_str());
    };
    const std::vector<Case> cases = {
        {"no command code",
         [](Scene s) { return StreamOnce(s.p); }, -1, ZELK_E_STATE},
        {"a null out-argument",
         [](Scene s) {
             // With a command code set, the null pointer is the only thing left to refuse; without
             // one the reason would be ZELK_E_STATE, as in the case before.
             s.p.SetHeader(1, 1, 0);
             int length = 0;
             return s.p.StreamOut(nullptr, &length);
         },
         -1, ZELK_E_BAD_ARGUMENT},
        {"a call after the end",
         [](Scene s) {
             s.p.SetHeader(1, 1, 0);
             s.p.AddByteParam(1, 1);
             // A message this small goes out whole in one call, so the next call comes after its
             // end.
             StreamOnce(s.p);
             return StreamOnce(s.p);
         },
         -1, ZELK_E_STATE},
        {"a missing file, plain",
         [&](Scene s) {
             s.p.SetHeader(1, 1, 0);
             unsent(s.p, s.dir);
             return StreamOnce(s.p);
         },
         -1, ZELK_E_FILE_OPEN},
        {"a missing file, enciphered",
         [&](Scene s) {
             s.p.SetHeader(1, 1, 1);
             unsent(s.p, s.dir);
             return StreamOnce(s.p);
         },
         -1, ZELK_E_FILE_OPEN},
        {"a file gone before its head",
         [](Scene s) {
             s.p.SetHeader(1, 1, 0);
             // 5000 bytes are more than the first piece carries, so the first call stops inside
             // this value and the file's record is still to come when the file is removed.
             AddValue(s.p, 1, 5000);
             const std::string path = s.dir.Write("soon-gone", Pattern(10));
             s.p.AddFileParam(2, path.c_str());
             StreamOnce(s.p);
             std::remove(path.c_str());
             return StreamOnce(s.p);
         },
         -1, ZELK_E_FILE_OPEN},
        {"a file grown before its head",
         [](Scene s) {
             s.p.SetHeader(1, 1, 0);
             AddValue(s.p, 1, 5000);
             s.p.AddFileParam(2, s.dir.Write("growing", Pattern(10)).c_str());
             StreamOnce(s.p);
             // The header has already gone out with a body length that counts 10 bytes for this
             // file: 5006 + 6 + 10 = 5022. An eleventh byte would no longer fit what was
             // announced, so the call has to fail.
             s.dir.Write("growing", Pattern(11));
             return StreamOnce(s.p);
         },
         -1, ZELK_E_FILE_CHANGED},
        {"a file shrunk while it streams",
         [](Scene s) {
             s.p.SetHeader(1, 1, 0);
             s.p.AddFileParam(2, s.dir.Write("shrinking", Pattern(10000)).c_str());
             StreamOnce(s.p);
             // The record head has promised 10000 bytes and the file now ends at 5000. The failure
             // may take more than one call to show, which is why this case streams on to the last
             // step.
             s.dir.Write("shrinking", Pattern(5000));
             return StreamToTheEnd(s.p);
         },
         -1, ZELK_E_FILE_CHANGED},
        {"a file in an enciphered message",
         [](Scene s) {
             s.p.SetHeader(1, 1, 1);
             // The file exists here, so the refusal is about enciphering. With a missing file the
             // same message gives ZELK_E_FILE_OPEN instead, so that reason comes first when both
             // apply.
             s.p.AddFileParam(2, s.dir.Write("present", Pattern(10)).c_str());
             return StreamOnce(s.p);
         },
         -1, ZELK_E_FILE_ENCIPHERED},
        {"an enciphered body above the limit",
         [](Scene s) {
             s.p.SetHeader(1, 1, 1);
             // The Add accepts this value, being below the limit on its own. Its 6-byte record
             // head then brings the body to MAX_BODY_LEN + 1, and only the streaming call can
             // notice that.
             AddValue(s.p, 1, MAX_BODY_LEN - 5);
             return StreamOnce(s.p);
         },
         -1, ZELK_E_TOO_LONG},
        {"parameters released while streaming",
         [](Scene s) {
             s.p.SetHeader(1, 1, 0);
             AddValue(s.p, 1, 10000);
             StreamOnce(s.p);
             // The first call stopped inside the 10000-byte value, so the stream still needs the
             // block that is released here.
             s.p.FreeParams();
             return StreamOnce(s.p);
         },
         -1, ZELK_E_INTERRUPTED},
        {"StreamOutHere into null",
         [](Scene s) {
             s.p.SetHeader(1, 1, 0);
             return s.p.StreamOutHere(nullptr, 100);
         },
         -1, ZELK_E_BAD_ARGUMENT},
        {"StreamOutHere one byte short",
         [](Scene s) {
             s.p.SetHeader(1, 1, 0);
             AddValue(s.p, 1, 5000);
             // The message needs 11 bytes of header and 5006 of record, 5017 in all; the buffer
             // has 5016.
             Bytes out(11 + 5006 - 1);
             return s.p.StreamOutHere(out.data(), static_cast<ZELK_ULONG>(out.size()));
         },
         -1, ZELK_E_BUFFER_TOO_SMALL},
        {"StreamOutHere, a missing file",
         [&](Scene s) {
             s.p.SetHeader(1, 1, 0);
             unsent(s.p, s.dir);
             Bytes out(100);
             return s.p.StreamOutHere(out.data(), static_cast<ZELK_ULONG>(out.size()));
         },
         -1, ZELK_E_FILE_OPEN},
        {"GuessMaxSize, a missing file",
         [&](Scene s) {
             s.p.SetHeader(1, 1, 0);
             unsent(s.p, s.dir);
             return static_cast<long>(s.p.GuessMaxSize());
         },
         0, ZELK_E_FILE_OPEN},
    };
    for (const Case& c : cases) {
        // A new directory and parser for each case keep files and error codes from carrying over.
        // The parser is declared last and so destroyed first, before the directory it may have a
        // file open in.
        ScratchDir dir;
        ParserPtr p = NewParser();
        EXPECT_EQ(c.run(Scene{*p, dir}), c.result) << c.name;
        EXPECT_EQ(p->GetErrorCode(), c.code) << c.name;
        EXPECT_EQ(p->GetErrorOffset(), 0u) << c.name;
    }
}

// A failed call on a failed stream keeps the reason it failed; a message that
// goes out whole clears it, and so does Reset(0).
TEST(EncoderErrors, TheReasonStaysUntilAMessageCompletes) {
    ScratchDir dir;
    ParserPtr p = NewParser();
    p->SetHeader(1, 1, 0);
    AddValue(*p, 1, 5000);
    const std::string path = dir.Write("soon-gone", Pattern(10));
    p->AddFileParam(2, path.c_str());
    ASSERT_EQ(StreamOnce(*p), STEP_PARAM_VALUE);
    std::remove(path.c_str());
    EXPECT_EQ(StreamOnce(*p), -1);
    EXPECT_EQ(StreamOnce(*p), -1);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_FILE_OPEN);

    // Reset(1) keeps it; the next complete message clears it.
    dir.Write("soon-gone", Pattern(10));
    // The file is back with its old size, and Reset(1) keeps the parameters, so the same message
    // can be streamed again from the start.
    p->Reset(1);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_FILE_OPEN);
    EXPECT_EQ(StreamToTheEnd(*p), STEP_DONE);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE);

    // Enciphered: the whole message in one call clears it too.
    p->SetEncrypt(1);
    EXPECT_EQ(p->StreamOutHere(nullptr, 0), -1);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_BAD_ARGUMENT);
    EXPECT_EQ(StreamOnce(*p), -1);  // the file
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_FILE_ENCIPHERED);
    // Without the file only the 5000-byte value is left. Enciphered, it is expected to go out in a
    // single call, where the plain message above stopped inside that value. No Reset is needed
    // after the refusal.
    p->RemoveParam(2);
    EXPECT_EQ(StreamOnce(*p), STEP_DONE);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE);

    // Records a reason again; the code is clear at this point, so without this call the check
    // after Reset(0) would prove nothing.
    EXPECT_EQ(p->StreamOutHere(nullptr, 0), -1);
    p->Reset(0);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE);
}

}  // namespace
