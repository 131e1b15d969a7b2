// Sending: StreamOut, StreamOutHere and GuessMaxSize as a host sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <ZelkParser.h>

#include "encoder_fixtures.h"
#include "parser_handle.h"
#include "worked_example.h"

using namespace zelk_test;

namespace {

// Bytes in front of the value in a record that carries a length: type, id and a four-byte length.
// A data value of 10000 bytes therefore adds 10006 to the body.
constexpr int kHead = 6;

TEST(Encoder, WorkedExampleByteForByte) {
    ParserPtr p = NewParser();
    ASSERT_TRUE(p);
    p->SetHeader(0x0102, 7, 0);
    p->AddByteParam(1, 0x2A);
    p->AddWordParam(2, 0x1234);
    p->AddDWordParam(3, 0x0A0B0C0D);
    p->AddStrParam(4, "hi");
    auto pieces = StreamPieces(*p);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].step, STEP_DONE);
    EXPECT_EQ(ToHex(pieces[0].bytes), ToHex(Bytes(std::begin(kWorkedExample), std::end(kWorkedExample))));
    EXPECT_EQ(p->GetBodyLen(), 22u);
    EXPECT_EQ(p->GetStep(), STEP_DONE);
}

// An empty body is left empty even when the flag asks for enciphering. Put through the length rule
// tested in EncipheredLengths, 0 bytes would become a 16-byte block, and the header would have to
// say so. No key is set here either.
TEST(Encoder, MessageWithoutParametersIsTheHeaderAlone) {
    for (int flag : {0, 1, 0x80}) {
        ParserPtr p = NewParser();
        p->SetHeader(5, 1, static_cast<unsigned char>(flag));
        auto pieces = StreamPieces(*p);
        ASSERT_EQ(pieces.size(), 1u) << flag;
        EXPECT_EQ(pieces[0].step, STEP_DONE);
        Bytes expected = FromHex("02 05 00 01 00 00 00 00 00 00 00");
        expected[5] = static_cast<unsigned char>(flag);  // the flag travels as set; nothing is enciphered
        EXPECT_EQ(ToHex(pieces[0].bytes), ToHex(expected)) << flag;
        EXPECT_EQ(p->GetBodyLen(), 0u);
    }
}

TEST(Encoder, RecordsOfEachType) {
    // A GUID does not follow the byte order of word and dword values: its first three fields go
    // low byte first and its last eight bytes go in array order.
    GUID g{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
    // The two string cases differ in more than length: "a" is sent with its terminator and has
    // length 2, but the empty string has length 0 and no terminator byte.
    const std::vector<std::pair<std::function<void(CParser&)>, const char*>> cases = {
        {[](CParser& p) { p.AddByteParam(9, 0xFE); }, "01 09 FE"},
        {[](CParser& p) { p.AddWordParam(9, 0xBEEF); }, "02 09 BE EF"},
        {[](CParser& p) { p.AddDWordParam(9, 0xDEADBEEF); }, "03 09 DE AD BE EF"},
        {[](CParser& p) { p.AddDataParam(9, nullptr, 0); }, "10 09 00 00 00 00"},
        {[](CParser& p) {
             // This array is gone when the lambda returns, before StreamAll reads the parameter,
             // so the case holds only if AddDataParam took its own copy.
             const unsigned char d[] = {1, 2, 3};
             p.AddDataParam(9, d, 3);
         },
         "10 09 03 00 00 00 01 02 03"},
        {[&](CParser& p) { p.AddGuidParam(9, g); },
         "12 09 10 00 00 00 44 33 22 11 66 55 88 77 99 AA BB CC DD EE FF 00"},
        {[](CParser& p) { p.AddStrParam(9, ""); }, "13 09 00 00 00 00"},
        {[](CParser& p) { p.AddStrParam(9, "a"); }, "13 09 02 00 00 00 61 00"},
    };
    for (const auto& [add, record] : cases) {
        ParserPtr p = NewParser();
        p->SetHeader(1, 2, 0);
        add(*p);
        Bytes body = FromHex(record);
        // The body length in the expected header comes from the record's hex text, so a record of
        // the wrong size shows up in the header as well as in the body.
        Bytes expected = Header(1, 2, 0, 1, static_cast<uint32_t>(body.size()));
        Append(expected, body);
        EXPECT_EQ(ToHex(StreamAll(*p)), ToHex(expected)) << record;
    }
}

// A call refused for its arguments or for a missing command code leaves the out arguments and the
// step as they were. This differs from a stream that fails, which sets the pointer to null and the
// length to 0.
TEST(Encoder, RefusesWithoutCommandOrOutArguments) {
    ParserPtr p = NewParser();
    // The pointer starts at a real address and the length at 77, so a call that cleared them would
    // be noticed.
    unsigned char sentinel = 0;
    unsigned char* data = &sentinel;
    int length = 77;
    EXPECT_EQ(p->StreamOut(&data, &length), -1);  // command code 0
    EXPECT_EQ(data, &sentinel);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(p->GetStep(), STEP_IDLE);

    // A second header field of 0 is accepted; it is the command code that must not be 0.
    p->SetHeader(3, 0, 0);
    p->AddByteParam(1, 1);
    EXPECT_EQ(p->StreamOut(nullptr, &length), -1);
    EXPECT_EQ(p->StreamOut(&data, nullptr), -1);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(p->GetStep(), STEP_IDLE);
    // Nothing was spoiled: the message still streams.
    EXPECT_EQ(StreamAll(*p).size(), 14u);
}

// Piece boundaries: the pieces' lengths and steps, and that together they
// are exactly the message.
struct PieceCase {
    const char* name;
    // Adds the parameters (files go into dir) and returns the body.
    std::function<Bytes(CParser&, const ScratchDir&)> build;
    // What successive StreamOut calls give. STEP_PARAM_VALUE marks a piece that stops inside or
    // right after a value with a length, STEP_PARAM_HEAD one that stops between records for want
    // of room, and STEP_DONE the last piece, which may be empty.
    std::vector<std::pair<int, int>> pieces;  // length, step
};

// Adds a patterned data parameter and returns the record it should become, so a caller can build
// the expected body in step with the parameters. The local value dies on return, before anything
// is streamed.
Bytes AddData(CParser& p, unsigned char id, std::size_t n, unsigned seed) {
    Bytes value = Pattern(n, seed);
    p.AddDataParam(id, value.data(), static_cast<ZELK_ULONG>(value.size()));
    return LengthRecord(PT_DATA, id, value);
}

// Does the same for a file. The file's name comes from the id, so two files in one directory need
// different ids, or the second would overwrite the first before either is sent.
Bytes AddFile(CParser& p, const ScratchDir& dir, unsigned char id, std::size_t n, unsigned seed) {
    Bytes contents = Pattern(n, seed);
    p.AddFileParam(id, dir.Write("file" + std::to_string(id), contents).c_str());
    return LengthRecord(PT_FILE, id, contents);
}

// The first piece also holds the 11-byte header, so one data value of n bytes makes a message of n
// + 17. With 10000 that is 10017 = 4096 + 4096 + 1825. With 4079 it is exactly 4096, and the end
// is then reported by a further, empty piece.
TEST(Encoder, PieceBoundaries) {
    const std::vector<PieceCase> cases = {
        {"data value over three pieces",
         [](CParser& p, const ScratchDir&) { return AddData(p, 1, 10000, 1); },
         {{4096, STEP_PARAM_VALUE}, {4096, STEP_PARAM_VALUE}, {1825, STEP_DONE}}},
        {"data value ending a piece exactly",
         [](CParser& p, const ScratchDir&) { return AddData(p, 1, 4079, 2); },
         {{4096, STEP_PARAM_VALUE}, {0, STEP_DONE}}},
        {"data value ending a piece, then a byte",
         [](CParser& p, const ScratchDir&) {
             // 11 + 6 + 4079 = 4096: the value fills the first piece, and the byte record goes out
             // with the end of the message instead of an empty piece.
             Bytes body = AddData(p, 1, 4079, 3);
             p.AddByteParam(2, 0x55);
             Append(body, FromHex("01 02 55"));
             return body;
         },
         {{4096, STEP_PARAM_VALUE}, {3, STEP_DONE}}},
        {"file head ending a piece",
         [](CParser& p, const ScratchDir& dir) {
             // 11 + 6 + 4073 = 4090 leaves just the six bytes that the file's head needs, so the
             // first piece ends between the head and the contents.
             Bytes body = AddData(p, 1, 4073, 4);
             Append(body, AddFile(p, dir, 2, 100, 5));
             return body;
         },
         {{4096, STEP_PARAM_VALUE}, {100, STEP_DONE}}},
        {"five bytes of room left for a head",
         [](CParser& p, const ScratchDir&) {
             // 11 + 6 + 4074 = 4091 leaves five bytes. The byte record would fit in three, but a
             // record is not started with less than six bytes of room, so the piece ends short at
             // 4091.
             Bytes body = AddData(p, 1, 4074, 6);
             p.AddByteParam(2, 0x77);
             Append(body, FromHex("01 02 77"));
             return body;
         },
         {{4091, STEP_PARAM_HEAD}, {3, STEP_DONE}}},
        {"six bytes of room left for a head",
         [](CParser& p, const ScratchDir&) {
             // One byte less of data leaves six, which the dword record fills exactly. The piece
             // is full and also final: a fixed-size value at the end needs no empty piece after
             // it, unlike a data value or a file.
             Bytes body = AddData(p, 1, 4073, 7);
             p.AddDWordParam(2, 0x01020304);
             Append(body, FromHex("03 02 01 02 03 04"));
             return body;
         },
         {{4096, STEP_DONE}}},
        {"file over three pieces",
         [](CParser& p, const ScratchDir& dir) { return AddFile(p, dir, 1, 10000, 8); },
         {{4096, STEP_PARAM_VALUE}, {4096, STEP_PARAM_VALUE}, {1825, STEP_DONE}}},
        {"file ending a piece exactly",
         [](CParser& p, const ScratchDir& dir) { return AddFile(p, dir, 1, 4079, 9); },
         {{4096, STEP_PARAM_VALUE}, {0, STEP_DONE}}},
        {"file ending a piece, then a word",
         [](CParser& p, const ScratchDir& dir) {
             // A file that ends with the piece is treated as a data value is: the next call moves
             // on to the word record.
             Bytes body = AddFile(p, dir, 1, 4079, 10);
             p.AddWordParam(2, 0xA1B2);
             Append(body, FromHex("02 02 A1 B2"));
             return body;
         },
         {{4096, STEP_PARAM_VALUE}, {4, STEP_DONE}}},
        {"empty file",
         [](CParser& p, const ScratchDir& dir) { return AddFile(p, dir, 1, 0, 11); },
         {{17, STEP_DONE}}},
        // An empty file is closed by the call after its head, like any file
        // whose contents fill the piece.
        {"empty file whose head ends a piece",
         [](CParser& p, const ScratchDir& dir) {
             Bytes body = AddData(p, 1, 4073, 16);
             Append(body, AddFile(p, dir, 2, 0, 17));
             return body;
         },
         {{4096, STEP_PARAM_VALUE}, {0, STEP_DONE}}},
        {"empty file whose head ends a piece, then a byte",
         [](CParser& p, const ScratchDir& dir) {
             Bytes body = AddData(p, 1, 4073, 18);
             Append(body, AddFile(p, dir, 2, 0, 19));
             p.AddByteParam(3, 0x66);
             Append(body, FromHex("01 03 66"));
             return body;
         },
         {{4096, STEP_PARAM_VALUE}, {3, STEP_DONE}}},
        {"files and values mixed",
         [](CParser& p, const ScratchDir& dir) {
             // The message is 11 + 5006 + 3006 + 6 + 8006 = 16035 bytes, or three full pieces and
             // 3747. The first cut falls in file 1 and the other two in file 4, whose head starts
             // at 8029; the empty file's head lies wholly inside the second piece.
             Bytes body = AddFile(p, dir, 1, 5000, 12);
             Append(body, AddData(p, 2, 3000, 13));
             Append(body, AddFile(p, dir, 3, 0, 14));
             Append(body, AddFile(p, dir, 4, 8000, 15));
             return body;
         },
         {{4096, STEP_PARAM_VALUE}, {4096, STEP_PARAM_VALUE}, {4096, STEP_PARAM_VALUE},
          {3747, STEP_DONE}}},
    };
    for (const auto& c : cases) {
        // A new directory for each case, because the cases reuse the same ids and so the same file
        // names.
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        ParserPtr p = NewParser();
        p->SetHeader(0x0203, 0x0405, 0);
        Bytes body = c.build(*p, dir);
        // The parameter count is read after build has added the parameters; taken earlier it would
        // be 0.
        Bytes expected = Header(0x0203, 0x0405, 0, p->GetParamCount(), static_cast<uint32_t>(body.size()));
        Append(expected, body);

        auto pieces = StreamPieces(*p);
        std::vector<std::pair<int, int>> got;
        for (const auto& piece : pieces) got.emplace_back(static_cast<int>(piece.bytes.size()), piece.step);
        EXPECT_EQ(got, c.pieces) << c.name;
        EXPECT_TRUE(Joined(pieces) == expected) << c.name;
        EXPECT_EQ(p->GetBodyLen(), body.size()) << c.name;
    }
}

// Holds for a plain message: once it has ended, a further call fails and clears the out arguments
// instead of starting over. An enciphered message behaves differently, as
// EncipheredMessageIsOnePiece shows.
TEST(Encoder, NothingFollowsTheEndOrAFailure) {
    ParserPtr p = NewParser();
    p->SetHeader(1, 1, 0);
    p->AddByteParam(1, 1);
    ASSERT_EQ(StreamAll(*p).size(), 14u);
    unsigned char* data = nullptr;
    int length = 0;
    // The first turn starts from STEP_DONE and moves the object to STEP_ERROR; the second shows
    // that a call in the failed state gives the same answer.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(p->StreamOut(&data, &length), -1);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(p->GetStep(), STEP_ERROR);
    }
}

TEST(Encoder, MissingFile) {
    ScratchDir dir;
    const std::string missing = dir.File("not-there");
    {
        // Sent plain, the missing file is met while the stream is being started, so the object
        // ends in STEP_ERROR. No byte is handed out, not even the byte record ahead of the file.
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, 0);
        p->AddByteParam(1, 1);
        p->AddFileParam(2, missing.c_str());
        // 0 means that the size could not be found. It cannot be mistaken for an empty message,
        // whose guess is 43.
        EXPECT_EQ(p->GuessMaxSize(), 0u);
        unsigned char* data = nullptr;
        int length = -5;
        EXPECT_EQ(p->StreamOut(&data, &length), -1);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(p->GetStep(), STEP_ERROR);
        EXPECT_EQ(p->GetBodyLen(), 0u);
    }
    {
        // With the flag set the call fails too, but the object stays in STEP_IDLE. The out
        // arguments are still cleared, unlike in a call refused for its arguments.
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, 1);
        p->AddFileParam(2, missing.c_str());
        unsigned char* data = nullptr;
        int length = -5;
        EXPECT_EQ(p->StreamOut(&data, &length), -1);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(p->GetStep(), STEP_IDLE);
        EXPECT_EQ(p->GetBodyLen(), 0u);
    }
}

TEST(Encoder, FileParameterNamingADirectoryFails) {
    // A directory has no size as a file: the body cannot be sized.
    ScratchDir dir;
    ParserPtr p = NewParser();
    p->SetHeader(1, 1, 0);
    p->AddFileParam(1, dir.File("").c_str());
    // StreamPieces keeps the failing call as its last entry, so back() shows the failure whichever
    // call it came from.
    EXPECT_EQ(StreamPieces(*p).back().step, STEP_ERROR);
    EXPECT_EQ(p->GetStep(), STEP_ERROR);
}

// The length in a file's head is the size of the open file, and exactly that
// many bytes follow, whatever happens to the file meanwhile.
TEST(Encoder, FileChangedWhileItStreams) {
    ScratchDir dir;
    const Bytes contents = Pattern(100, 21);
    for (bool grows : {true, false}) {
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, 0);
        // 11 + 6 + 4073 = 4090, so the first piece ends with the file's head. At that point the
        // length is already promised to the receiver and none of the contents has been sent, which
        // is when the file is changed.
        Bytes value = Pattern(4073, 22);
        p->AddDataParam(1, value.data(), static_cast<ZELK_ULONG>(value.size()));
        // Writing the file anew in each round puts it back to 100 bytes after the first round has
        // made it longer.
        const std::string path = dir.Write("changing", contents);
        p->AddFileParam(2, path.c_str());

        unsigned char* data = nullptr;
        int length = 0;
        ASSERT_EQ(p->StreamOut(&data, &length), STEP_PARAM_VALUE);
        ASSERT_EQ(length, 4096);
        EXPECT_EQ(ToHex(Bytes(data + 4090, data + 4096)), "14 02 64 00 00 00");
        if (grows) {
            // The temporary stream closes at the end of this statement, so the added bytes are in
            // the file before the next StreamOut reads it.
            std::ofstream(path, std::ios::binary | std::ios::app) << "more bytes";
            ASSERT_EQ(p->StreamOut(&data, &length), STEP_DONE);
            EXPECT_TRUE(Bytes(data, data + length) == contents);
        } else {
            // Only 40 of the 100 promised bytes are left. The head has gone out and cannot be
            // corrected, so the stream has to fail.
            std::filesystem::resize_file(path, 40);
            EXPECT_EQ(p->StreamOut(&data, &length), -1);
            EXPECT_EQ(p->GetStep(), STEP_ERROR);
            // The object is usable again after a reset.
            p->Reset(1);
            // Reset(1) keeps the parameters, and the file is measured again: the message is now
            // 4096 + 40 bytes.
            auto again = StreamPieces(*p);
            ASSERT_EQ(again.size(), 2u);
            EXPECT_EQ(again[1].bytes.size(), 40u);
        }
    }
}

// The header counts each file at the size it had at the first call. A file
// that has grown or shrunk by the time its record starts cannot be sent in
// that message: the stream fails rather than disagree with its header, and
// after Reset(1) the message goes out at the file's new size.
TEST(Encoder, FileChangedBeforeItsHead) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::size_t newSize;
    };
    for (const Case& c : {Case{"grown", 150}, Case{"shrunk", 40}, Case{"emptied", 0}}) {
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, 0);
        // A value of 5000 bytes is longer than the first piece, so the header has gone out with
        // the total while neither file's record has been started.
        AddData(*p, 1, 5000, 23);
        // An unchanged file ahead of the changing one: its record has to pass before the failure
        // comes.
        const Bytes steady = AddFile(*p, dir, 2, 300, 24);
        const std::string path = dir.Write("changing", Pattern(100, 25));
        p->AddFileParam(3, path.c_str());

        unsigned char* data = nullptr;
        int length = 0;
        ASSERT_EQ(p->StreamOut(&data, &length), STEP_PARAM_VALUE) << c.name;
        // Bytes 7 to 10 of the header are the body length, low byte first: 0x152A = 5418.
        EXPECT_EQ(ToHex(Bytes(data + 7, data + 11)), "2A 15 00 00") << c.name;  // 5006 + 306 + 106
        const Bytes changed = Pattern(c.newSize, 26);
        dir.Write("changing", changed);
        // The changing file's record would start at 11 + 5006 + 306 = 5323, inside the second
        // piece, so this call is the one that meets the new size.
        EXPECT_EQ(p->StreamOut(&data, &length), -1) << c.name;
        EXPECT_EQ(p->GetStep(), STEP_ERROR) << c.name;
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_FILE_CHANGED) << c.name;

        p->Reset(1);
        Bytes expected = Header(1, 1, 0, 3, static_cast<uint32_t>(5006 + 306 + 6 + c.newSize));
        Append(expected, LengthRecord(PT_DATA, 1, Pattern(5000, 23)));
        Append(expected, steady);
        Append(expected, LengthRecord(PT_FILE, 3, changed));
        EXPECT_TRUE(StreamAll(*p) == expected) << c.name;
    }
}

TEST(Encoder, StreamingAgainAfterResetGivesTheSameBytes) {
    ScratchDir dir;
    ParserPtr p = NewParser();
    p->SetHeader(9, 8, 0);
    AddData(*p, 1, 5000, 31);
    AddFile(*p, dir, 2, 5000, 32);
    p->AddStrParam(3, "tail");
    const Bytes first = StreamAll(*p);
    // The last 11 is the string record: six bytes of head and "tail" with its terminator.
    ASSERT_EQ(first.size(), 11u + 5006 + 5006 + 11);
    // Again after a finished stream, and after one abandoned inside the file.
    p->Reset(1);
    EXPECT_EQ(p->GetStep(), STEP_IDLE);
    EXPECT_TRUE(StreamAll(*p) == first);
    p->Reset(1);
    unsigned char* data = nullptr;
    int length = 0;
    ASSERT_EQ(p->StreamOut(&data, &length), STEP_PARAM_VALUE);
    // The file's contents run from 11 + 5006 + 6 = 5023 to 10023, so after two pieces, at 8192,
    // the stream stands inside the file. Reset(1) must drop that position, or the next stream
    // would not start at the file's first byte.
    ASSERT_EQ(p->StreamOut(&data, &length), STEP_PARAM_VALUE);
    p->Reset(1);
    EXPECT_TRUE(StreamAll(*p) == first);
    EXPECT_EQ(p->GetBodyLen(), 5006u + 5006 + 11);
}

// An object kept across messages (Reset(0) keeps its piece for the next one)
// streams each as a fresh object does: messages of the kept piece's size and
// of other sizes, the one-piece limit, after a message of several pieces, a
// file that would fill the kept piece, an empty string, after an enciphered
// message.
TEST(Encoder, AKeptObjectStreamsEachMessageAsAFreshOneDoes) {
    ScratchDir dir;
    using Build = std::function<void(CParser&)>;
    auto small = [](const char* str, unsigned char b) {
        return Build([str, b](CParser& p) {
            p.SetHeader(0x0102, 7, 0);
            p.AddByteParam(1, b);
            p.AddWordParam(2, 0x1234);
            p.AddDWordParam(3, 0x89abcdef);
            p.AddStrParam(4, str);
        });
    };
    auto data = [](std::size_t n, unsigned seed) {
        return Build([n, seed](CParser& p) {
            p.SetHeader(5, 6, 0);
            AddData(p, 9, n, seed);
        });
    };
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<std::pair<const char*, Build>> messages = {
        {"small", small("hello", 1)},
        {"the same size again", small("world", 2)},
        {"one byte longer", small("hello!", 3)},
        {"shorter", small("hi", 4)},
        {"an empty string", small("", 5)},
        {"the one-piece limit", data(4096 - 11 - 6 - 6, 6)},
        {"the limit again", data(4096 - 11 - 6 - 6, 7)},
        {"several pieces", data(5000, 8)},
        {"the limit after several pieces", data(4096 - 11 - 6 - 6, 9)},
        {"a file the kept piece would fit",
         [&dir](CParser& p) {
             p.SetHeader(5, 6, 0);
             AddFile(p, dir, 9, 4096 - 11 - 6 - 6, 10);
         }},
        {"enciphered",
         [&key](CParser& p) {
             p.SetKey(key);
             p.SetHeader(3, 4, 1);
             p.AddStrParam(1, "secret words");
         }},
        {"plain after enciphered", small("hello", 11)},
        {"no parameters", [](CParser& p) { p.SetHeader(8, 8, 0); }},
    };
    ParserPtr kept = NewParser();
    for (const auto& [name, build] : messages) {
        SCOPED_TRACE(name);
        ParserPtr fresh = NewParser();
        build(*fresh);
        build(*kept);
        const auto want = StreamPieces(*fresh);
        const auto got = StreamPieces(*kept);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].step, want[i].step);
            // An enciphered body's filler differs from one message to the next.
            if (name == std::string("enciphered")) {
                EXPECT_EQ(got[i].bytes.size(), want[i].bytes.size()) << "piece " << i;
            } else {
                EXPECT_TRUE(got[i].bytes == want[i].bytes) << "piece " << i;
            }
        }
        EXPECT_EQ(kept->GetBodyLen(), fresh->GetBodyLen());
        EXPECT_EQ(kept->GetStep(), fresh->GetStep());
        EXPECT_EQ(kept->GetErrorCode(), fresh->GetErrorCode());
        kept->Reset(0);
    }
}

// A buffer of exactly the message's size is enough. The 4096-byte case is the delicate one:
// StreamOut needs a second, empty piece to reach its end, so StreamOutHere must still finish when
// no room is left.
TEST(Encoder, StreamOutHereCapacity) {
    struct Case {
        const char* name;
        std::size_t valueSize;
        std::size_t messageSize;
    };
    for (const Case& c : {Case{"one piece", 3, 20}, Case{"value ending a piece", 4079, 4096},
                          Case{"three pieces", 10000, 10017}}) {
        ParserPtr p = NewParser();
        p->SetHeader(4, 4, 0);
        AddData(*p, 1, c.valueSize, 41);
        Bytes reference = StreamAll(*p);
        ASSERT_EQ(reference.size(), c.messageSize) << c.name;

        p->Reset(1);
        Bytes buffer(c.messageSize, 0xEE);
        EXPECT_EQ(p->StreamOutHere(buffer.data(), static_cast<ZELK_ULONG>(buffer.size())),
                  static_cast<int>(c.messageSize))
            << c.name;
        EXPECT_TRUE(buffer == reference) << c.name;

        p->Reset(1);
        EXPECT_EQ(p->StreamOutHere(buffer.data(), static_cast<ZELK_ULONG>(buffer.size() - 1)), -1) << c.name;
        // Without this reset the step checked below could come from the call with the short
        // buffer; with it, STEP_IDLE shows that a null buffer is refused before anything starts.
        p->Reset(1);
        EXPECT_EQ(p->StreamOutHere(nullptr, 100000), -1) << c.name;
        EXPECT_EQ(p->GetStep(), STEP_IDLE) << c.name;
    }
}

// StreamOutHere carries on from where StreamOut stopped. It returns the bytes it wrote itself,
// 10017 - 4096 = 5921, not the length of the whole message.
TEST(Encoder, StreamOutHereFinishesAStreamAlreadyStarted) {
    ParserPtr p = NewParser();
    p->SetHeader(4, 4, 0);
    AddData(*p, 1, 10000, 42);
    Bytes reference = StreamAll(*p);
    p->Reset(1);
    unsigned char* data = nullptr;
    int length = 0;
    ASSERT_EQ(p->StreamOut(&data, &length), STEP_PARAM_VALUE);
    Bytes rest(10017 - 4096);
    EXPECT_EQ(p->StreamOutHere(rest.data(), static_cast<ZELK_ULONG>(rest.size())), 10017 - 4096);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), reference.begin() + 4096));
    // On a finished stream it fails like StreamOut.
    EXPECT_EQ(p->StreamOutHere(rest.data(), static_cast<ZELK_ULONG>(rest.size())), -1);
}

// The 43 covers the 11-byte header and the growth from enciphering: n + 10 rounded up to a
// multiple of 8 is at most n + 17, so a message needs at most n + 28.
TEST(Encoder, GuessMaxSizeIsBodyPlus43EitherWay) {
    ScratchDir dir;
    for (int flag : {0, 1}) {
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, static_cast<unsigned char>(flag));
        EXPECT_EQ(p->GuessMaxSize(), 43u);
        p->AddByteParam(1, 1);
        p->AddStrParam(2, "abc");
        AddData(*p, 3, 1000, 51);
        AddFile(*p, dir, 4, 250, 52);
        // The string takes 6 + 4 bytes with its terminator. With the flag set, this message could
        // not be sent because of its file, yet the guess is still given and no error is recorded.
        EXPECT_EQ(p->GuessMaxSize(), 3u + 10 + 1006 + 256 + 43) << flag;
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE) << flag;
    }
}

TEST(Encoder, EncipheredRefusals) {
    ScratchDir dir;
    {
        // A file parameter never travels enciphered, even when the file exists.
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, 1);
        p->AddByteParam(1, 1);
        AddFile(*p, dir, 2, 10, 61);
        unsigned char* data = nullptr;
        int length = -1;
        EXPECT_EQ(p->StreamOut(&data, &length), -1);
        // The refusal leaves the object in STEP_IDLE, so a host can change the flag and send
        // without a reset, as the next block does.
        EXPECT_EQ(p->GetStep(), STEP_IDLE);
        EXPECT_EQ(length, 0);
    }
    {
        // A plain body above the limit is not enciphered; plain, it streams.
        ParserPtr p = NewParser();
        p->SetHeader(1, 1, 1);
        // The record's head counts towards the body, so the value is six bytes shorter to make a
        // body of exactly 1024001.
        AddData(*p, 1, 1024001 - kHead, 62);
        unsigned char* data = nullptr;
        int length = -1;
        EXPECT_EQ(p->StreamOut(&data, &length), -1);
        EXPECT_EQ(p->GetStep(), STEP_IDLE);
        // The plain length has been worked out by the time the call is refused, and it stays
        // readable; compare MissingFile, where the body cannot be sized and the length is 0.
        EXPECT_EQ(p->GetBodyLen(), 1024001u);

        p->SetEncrypt(0);
        Bytes buffer(p->GuessMaxSize());
        EXPECT_EQ(p->StreamOutHere(buffer.data(), static_cast<ZELK_ULONG>(buffer.size())), 11 + 1024001);
        EXPECT_EQ(p->GetBodyLen(), 1024001u);
    }
}

}  // namespace

namespace {

TEST(Encoder, PlainPiecesStayWithinTheStreamBufferAfterAFailedEncipheredCall) {
    // The failed call leaves a whole-message block behind; the plain stream
    // still hands out pieces of at most 4096 bytes.
    ScratchDir dir;
    ParserPtr p = NewParser();
    p->SetHeader(1, 1, 1);
    AddData(*p, 1, 9000, 71);
    AddFile(*p, dir, 2, 10, 72);
    unsigned char* data = nullptr;
    int length = 0;
    // The file parameter makes this call fail. The object stays idle, so clearing the flag is
    // enough to stream the same parameters plain.
    ASSERT_EQ(p->StreamOut(&data, &length), -1);
    p->SetEncrypt(0);
    auto pieces = StreamPieces(*p);
    // 11 + 9006 + 16 = 9033 bytes, which is 4096 + 4096 + 841.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].bytes.size(), 4096u);
    EXPECT_EQ(Joined(pieces).size(), 11u + 9006 + 16);
}

}  // namespace

namespace {

const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// The plain body is 3 bytes, and 3 + 10 rounded up to a multiple of 8 is 16, so the message is 11
// + 16 = 27. The flag 0x80 enciphers just as 1 does.
TEST(Encoder, EncipheredMessageIsOnePiece) {
    ParserPtr p = NewParser();
    p->SetHeader(0x0304, 0x0506, 0x80);
    p->SetKey(kKey);
    p->AddByteParam(1, 0x2A);
    for (int call = 0; call < 2; ++call) {
        // A call after the end builds the whole message again.
        auto pieces = StreamPieces(*p);
        ASSERT_EQ(pieces.size(), 1u) << call;
        EXPECT_EQ(pieces[0].step, STEP_DONE);
        ASSERT_EQ(pieces[0].bytes.size(), 27u);
        // The header itself travels plain and gives the enciphered length. The block's contents
        // are not compared, only its size.
        EXPECT_EQ(ToHex(Bytes(pieces[0].bytes.begin(), pieces[0].bytes.begin() + 11)),
                  "02 04 03 06 05 80 01 10 00 00 00");
        EXPECT_EQ(p->GetBodyLen(), 16u);
        EXPECT_EQ(p->GetStep(), STEP_DONE);
    }
}

TEST(Encoder, EncipheredLengths) {
    // Plain body n: the enciphered block is n + 10 rounded up to a multiple of 8.
    struct Case {
        std::size_t dataLength;  // of one data value; the plain body is 6 more
        uint32_t enciphered;
    };
    for (const Case& c : {Case{0, 16}, Case{1, 24}, Case{8, 24}, Case{9, 32}, Case{4079, 4096},
                          Case{1023990 - kHead, MAX_BODY_LEN}}) {
        ParserPtr p = NewParser();
        p->SetHeader(2, 3, 1);
        p->SetKey(kKey);
        AddData(*p, 7, c.dataLength, 81);
        const ZELK_ULONG guess = p->GuessMaxSize();
        EXPECT_EQ(guess, c.dataLength + kHead + 43);
        Bytes buffer(guess);
        const int total = p->StreamOutHere(buffer.data(), guess);
        EXPECT_EQ(total, static_cast<int>(11 + c.enciphered)) << c.dataLength;
        EXPECT_EQ(p->GetBodyLen(), c.enciphered) << c.dataLength;
        const Bytes header = Header(2, 3, 1, 1, c.enciphered);
        EXPECT_TRUE(std::equal(header.begin(), header.end(), buffer.begin())) << c.dataLength;

        // Exactly the room the message needs, and one byte less.
        EXPECT_EQ(p->StreamOutHere(buffer.data(), 11 + c.enciphered), total);
        EXPECT_EQ(p->StreamOutHere(buffer.data(), 11 + c.enciphered - 1), -1);
    }
}

TEST(Encoder, AnEncipheredBodyThePaddingTakesAboveTheLimitIsRefused) {
    // Every receiver refuses an enciphered body above MAX_BODY_LEN, so no
    // sender may hand one out: plain bodies of 1023991 to 1024000 bytes pad to
    // 1024008 or 1024016. 1023990 pads to exactly the limit and is received.
    struct Case {
        uint32_t plainBody;
        bool sent;
    };
    for (const Case& c : {Case{1023990, true}, Case{1023991, false}, Case{1024000, false}}) {
        SCOPED_TRACE(c.plainBody);
        ParserPtr p = NewParser();
        p->SetHeader(2, 3, 1);
        p->SetKey(kKey);
        AddData(*p, 7, c.plainBody - kHead, 83);
        unsigned char* piece = nullptr;
        int length = -1;
        const int step = p->StreamOut(&piece, &length);
        Bytes buffer(p->GuessMaxSize());
        p->Reset(1);
        const int total = p->StreamOutHere(buffer.data(), static_cast<ZELK_ULONG>(buffer.size()));
        if (!c.sent) {
            EXPECT_EQ(step, STEP_ERROR);
            EXPECT_EQ(length, 0);
            EXPECT_EQ(total, -1);
            EXPECT_EQ(p->GetErrorCode(), ZELK_E_TOO_LONG);
            continue;
        }
        ASSERT_EQ(step, STEP_DONE);
        ASSERT_EQ(total, 11 + static_cast<int>(MAX_BODY_LEN));
        ParserPtr q = NewParser();
        q->SetKey(kKey);
        int used = 0;
        EXPECT_EQ(q->StreamInEx(buffer.data(), total, &used), STEP_DONE);
        EXPECT_EQ(used, total);
    }
}

}  // namespace
