// The reasons the building calls record: every refusal of an Add (directly or
// through an argument list), of SetKey and of SetTempPath, with the table left
// as it was; a refusal during a stream, out or in, leaves the stream whole.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <ZelkParser.h>
#include <ZelkParser_c.h>

#include "decoder_fixtures.h"
#include "parser_handle.h"

namespace {

using zelk_test::Bytes;

// The key that both ends share in the SetKey test.
const unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Sets only the type; a case that needs a value fills in the member itself. This is not
// zelk_test::Plain, which builds the bytes of an unenciphered message and is written with its
// namespace below.
VARIANT Plain(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

// The Adds of every type, each with a value that is accepted on its own.
std::vector<std::pair<const char*, std::function<void(CParser&)>>> EveryAdd() {
    // Static because the lambdas use the array without capturing it and run after this function
    // has returned.
    static const unsigned char bytes[3] = {1, 2, 3};
    return {
        {"byte", [](CParser& p) { p.AddByteParam(1, 1); }},
        {"word", [](CParser& p) { p.AddWordParam(1, 1); }},
        {"dword", [](CParser& p) { p.AddDWordParam(1, 1); }},
        {"data", [](CParser& p) { p.AddDataParam(1, bytes, 3); }},
        {"str", [](CParser& p) { p.AddStrParam(1, "s"); }},
        {"guid", [](CParser& p) { p.AddGuidParam(1, GUID{}); }},
        {"file", [](CParser& p) { p.AddFileParam(1, "name"); }},
        {"variant", [](CParser& p) {
             VARIANT v = Plain(VT_I4);
             p.AddVariantParam(1, &v);
         }},
        {"list", [](CParser& p) { p.SetParams(0, 1, PT_BYTE, 1, 255); }},
    };
}

// Fills the table with exactly MAX_PARAMS entries, then tries each kind of Add once. The code is
// checked before the extra Add as well, so the reason found afterwards can only come from that
// Add.
TEST(MessageErrors, AFullTableRefusesEveryAddWithTableFull) {
    for (const auto& [name, add] : EveryAdd()) {
        ParserPtr p = NewParser();
        for (int i = 0; i < MAX_PARAMS; ++i) p->AddByteParam(static_cast<unsigned char>(i), 0);
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE) << name;
        add(*p);
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_TABLE_FULL) << name;
        EXPECT_EQ(p->GetErrorOffset(), 0u) << name;
        EXPECT_EQ(p->GetParamCount(), MAX_PARAMS) << name;
    }
}

// Refused values, each with the reason it must give.
TEST(MessageErrors, RefusedValuesGiveTheirReason) {
    // One byte longer than the limit, so the same block serves the accepted length and the refused
    // one.
    const Bytes big(MAX_BODY_LEN + 1, 'x');
    const std::string longest(MAX_BODY_LEN - 1, 'x');  // with its terminator, MAX_BODY_LEN bytes
    const std::string tooLong(MAX_BODY_LEN, 'x');
    // The blob spends 18 bytes besides the text and two on each unit, so one unit more makes it
    // two bytes longer and puts it over the limit.
    const std::basic_string<OLECHAR> units((MAX_BODY_LEN - 18) / 2, OLECHAR{'x'});  // a blob of MAX_BODY_LEN bytes
    const std::basic_string<OLECHAR> moreUnits = units + OLECHAR{'x'};
    // A typed null pointer, because a plain 0 in an argument list would be passed as an int and
    // not as a pointer.
    const GUID* noGuid = nullptr;

    struct Case {
        const char* name;
        std::function<void(CParser&)> add;
        int code;  // ZELK_E_NONE: accepted
    };
    const std::vector<Case> cases = {
        {"data of MAX_BODY_LEN bytes", [&](CParser& p) { p.AddDataParam(1, big.data(), MAX_BODY_LEN); }, ZELK_E_NONE},
        {"data of one byte more", [&](CParser& p) { p.AddDataParam(1, big.data(), MAX_BODY_LEN + 1); },
         ZELK_E_TOO_LONG},
        {"null data with a length", [](CParser& p) { p.AddDataParam(1, nullptr, 1); }, ZELK_E_BAD_ARGUMENT},
        {"null data of length 0", [](CParser& p) { p.AddDataParam(1, nullptr, 0); }, ZELK_E_NONE},
        {"longest string", [&](CParser& p) { p.AddStrParam(1, longest.c_str()); }, ZELK_E_NONE},
        {"string of one byte more", [&](CParser& p) { p.AddStrParam(1, tooLong.c_str()); }, ZELK_E_TOO_LONG},
        {"null string", [](CParser& p) { p.AddStrParam(1, nullptr); }, ZELK_E_NONE},
        {"null file name", [](CParser& p) { p.AddFileParam(1, nullptr); }, ZELK_E_BAD_ARGUMENT},
        {"null VARIANT", [](CParser& p) { p.AddVariantParam(1, nullptr); }, ZELK_E_BAD_ARGUMENT},
        {"VT_DISPATCH",
         [](CParser& p) {
             VARIANT v = Plain(VT_DISPATCH);
             p.AddVariantParam(1, &v);
         },
         ZELK_E_BAD_VALUE},
        {"VT_BYREF",
         [](CParser& p) {
             LONG target = 0;
             VARIANT v = Plain(VT_BYREF | VT_I4);
             // The reference points at a real LONG, so it is the VT_BYREF flag that is refused and
             // not a null pointer.
             v.plVal = &target;
             p.AddVariantParam(1, &v);
         },
         ZELK_E_BAD_VALUE},
        {"array without a descriptor", [](CParser& p) {
             VARIANT v = Plain(VT_ARRAY | VT_I4);
             p.AddVariantParam(1, &v);
         },
         ZELK_E_BAD_VALUE},
        {"array of strings",
         [](CParser& p) {
             VARIANT v = Plain(VT_ARRAY | VT_BSTR);
             v.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
             p.AddVariantParam(1, &v);
             // The VARIANT still belongs to the caller after the Add, refused or not, and
             // VariantClear releases the array with it.
             VariantClear(&v);
         },
         ZELK_E_BAD_VALUE},
        {"array of MAX_BODY_LEN bytes",
         [](CParser& p) {
             VARIANT v = Plain(VT_ARRAY | VT_UI1);
             // The elements alone fill the limit, and what the blob stores besides them takes it
             // over. AddDataParam accepts the same number of bytes because it stores nothing extra
             // in the value.
             v.parray = SafeArrayCreateVector(VT_UI1, 0, MAX_BODY_LEN);
             p.AddVariantParam(1, &v);
             VariantClear(&v);
         },
         ZELK_E_TOO_LONG},
        {"longest BSTR",
         [&](CParser& p) {
             VARIANT v = Plain(VT_BSTR);
             v.bstrVal = SysAllocString(units.c_str());
             p.AddVariantParam(1, &v);
             VariantClear(&v);
         },
         ZELK_E_NONE},
        {"BSTR of one unit more",
         [&](CParser& p) {
             VARIANT v = Plain(VT_BSTR);
             v.bstrVal = SysAllocString(moreUnits.c_str());
             p.AddVariantParam(1, &v);
             VariantClear(&v);
         },
         ZELK_E_TOO_LONG},
        {"list entry of no type", [](CParser& p) { p.SetParams(0, 1, 4, 2, PT_BYTE, 9, 255); }, ZELK_E_BAD_TYPE},
        {"list GUID entry with null", [&](CParser& p) { p.SetParams(0, 1, PT_GUID, noGuid, 255); },
         ZELK_E_BAD_ARGUMENT},
        {"C interface GUID with null",
         [](CParser& p) { zelk_add_guid_param(reinterpret_cast<ZelkParser*>(&p), 1, nullptr); },
         ZELK_E_BAD_ARGUMENT},
        {"list data entry beyond the limit",
         [&](CParser& p) { p.SetHeaderEx(1, 1, 0, 1, PT_DATA, big.data(), MAX_BODY_LEN + 1, 255); },
         ZELK_E_TOO_LONG},
    };
    for (const Case& c : cases) {
        ParserPtr p = NewParser();
        // A witness that is in the table before the tested call. Its id is used by no case, so
        // finding it afterwards shows that a refusal left the earlier entries alone.
        p->AddByteParam(200, 1);
        c.add(*p);
        EXPECT_EQ(p->GetErrorCode(), c.code) << c.name;
        // A list entry of no type adds nothing, and the walk goes on.
        const bool listGoesOn = c.code == ZELK_E_BAD_TYPE;
        // Adds up to 1 in two situations: the value was accepted, or the list had an entry of no
        // type and its second entry went in. With the witness the count is then 2, otherwise 1.
        const int added = c.code == ZELK_E_NONE || listGoesOn ? 1 : 0;
        EXPECT_EQ(p->GetParamCount(), 1 + added) << c.name;
        unsigned char b = 0;
        EXPECT_EQ(p->GetByteParam(200, &b), 1) << c.name;
    }
}

TEST(MessageErrors, TheReasonStaysUntilResetOrACompletedMessage) {
    ParserPtr p = NewParser();
    p->AddFileParam(1, nullptr);
    p->AddByteParam(2, 2);  // a success records nothing
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_BAD_ARGUMENT);
    p->Reset(0);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE);

    // A miss is an answer, not a failure.
    unsigned char b = 0;
    // Looking up an id that is not there returns 0 and must leave the error code clear, so a host
    // can probe for optional parameters without losing an earlier reason.
    char* s = nullptr;
    EXPECT_EQ(p->GetByteParam(9, &b), 0);
    EXPECT_EQ(p->GetStrParam(9, &s), 0);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE);
}

// ---- Adds while a stream is under way ----------------------------------------

TEST(MessageErrors, AddsDuringAStreamOutAreRefusedAndTheStreamStaysWhole) {
    // Longer than one piece, so the first StreamOut stops inside the value and the Add that
    // follows meets a stream under way.
    const Bytes value = zelk_test::Pattern(9000, 5);
    for (const auto& [name, add] : EveryAdd()) {
        ParserPtr p = NewParser();
        p->SetHeader(1, 2, 0);
        p->AddDataParam(1, value.data(), static_cast<ZELK_ULONG>(value.size()));
        Bytes wire;
        unsigned char* piece = nullptr;
        int length = 0;
        int step = p->StreamOut(&piece, &length);
        ASSERT_EQ(step, STEP_PARAM_VALUE) << name;
        // The first piece is kept, so that together with the rest it can be compared with the
        // whole message.
        wire.insert(wire.end(), piece, piece + length);
        add(*p);
        EXPECT_EQ(p->GetErrorCode(), ZELK_E_STATE) << name;
        EXPECT_EQ(p->GetParamCount(), 1) << name;
        const std::vector<zelk_test::Piece> rest = zelk_test::StreamPieces(*p);
        zelk_test::Append(wire, zelk_test::Joined(rest));
        EXPECT_EQ(rest.back().step, STEP_DONE) << name;
        // All 11 + 6 + 9000 = 9017 bytes must match, including the parameter count in the header,
        // which would differ if the refused Add had got in.
        EXPECT_EQ(wire, zelk_test::Plain(1, 2, {zelk_test::LenRec(PT_DATA, 1, value)})) << name;

        // Once the stream has ended, Adds go ahead again.
        add(*p);
        // Id 1 is in the table already, so a count of 2 also shows that an Add appends and does
        // not replace an entry with the same id.
        EXPECT_EQ(p->GetParamCount(), 2) << name;
    }
}

TEST(MessageErrors, AddsDuringAReceiveAreRefusedAndTheMessageKeepsItsCount) {
    const Bytes wire = zelk_test::Plain(1, 2, {zelk_test::ByteRec(1, 7), zelk_test::StrRec(2, "after")});
    // Cut inside the header (its bytes are held), inside the records.
    for (std::size_t cut : {std::size_t{5}, std::size_t{14}}) {
        for (const auto& [name, add] : EveryAdd()) {
            ParserPtr p = NewParser();
            int used = 0;
            // The step differs between the two cuts, so only an error is ruled out here.
            ASSERT_NE(p->StreamIn(wire.data(), static_cast<int>(cut), &used), STEP_ERROR) << name;
            add(*p);
            EXPECT_EQ(p->GetErrorCode(), ZELK_E_STATE) << name << " cut " << cut;
            ASSERT_EQ(p->StreamInEx(wire.data() + cut, static_cast<int>(wire.size() - cut), &used), STEP_DONE)
                << name << " cut " << cut;
            // Two is the number the header announced. An Add let in during the receive would have
            // taken a slot or raised the count.
            EXPECT_EQ(p->GetParamCount(), 2) << name;
            char* s = nullptr;
            EXPECT_EQ(p->GetStrParam(2, &s), 1) << name;
            EXPECT_STREQ(s, "after") << name;
        }
    }
}

// ---- SetKey and SetTempPath ----------------------------------------------------

TEST(MessageErrors, SetKeyRefusesNullAndKeepsTheKey) {
    ParserPtr out = NewParser();
    out->SetKey(kKey);  // the const overload: no cast needed
    out->SetHeader(1, 1, 1);
    out->AddStrParam(1, "secret");
    // GuessMaxSize gives room enough for the message; the length really written is n, and only
    // those bytes are handed to the receiver.
    Bytes wire(out->GuessMaxSize());
    const int n = out->StreamOutHere(wire.data(), static_cast<ZELK_ULONG>(wire.size()));
    ASSERT_GT(n, 0);

    ParserPtr in = NewParser();
    in->SetKey(kKey);
    // The refused call comes after a good key. That the message below can still be read shows the
    // first key stayed in place.
    in->SetKey(nullptr);
    EXPECT_EQ(in->GetErrorCode(), ZELK_E_BAD_ARGUMENT);
    const Bytes received(wire.begin(), wire.begin() + n);
    int used = 0;
    ASSERT_EQ(in->StreamInEx(received.data(), n, &used), STEP_DONE);
    char* s = nullptr;
    EXPECT_EQ(in->GetStrParam(1, &s), 1);
    EXPECT_STREQ(s, "secret");
}

// Receives a one-file message and gives the directory the file was put in,
// removing the file.
std::filesystem::path ReceivedFileDirectory(CParser& p) {
    const Bytes wire = zelk_test::Plain(1, 1, {zelk_test::LenRec(PT_FILE, 1, Bytes{'a', 'b'})});
    int used = 0;
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. The check below therefore has to cope with a failed receive, and answers
    // with an empty path.
    EXPECT_EQ(p.StreamInEx(wire.data(), static_cast<int>(wire.size()), &used), STEP_DONE);
    char* name = nullptr;
    if (p.GetFileParam(1, &name) != 1 || name == nullptr) return {};
    const std::filesystem::path full = name;
    std::error_code ec;
    // The error_code form does not throw if the file cannot be removed; the directory is still
    // returned.
    std::filesystem::remove(full, ec);
    return full.parent_path();
}

// Asks the file system whether both paths lead to the same directory, so a trailing separator or
// another spelling makes no difference. An empty path, the sign of a failed receive, matches
// nothing, and an error counts as no match.
bool SameDirectory(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return !a.empty() && std::filesystem::equivalent(a, b, ec);
}

TEST(MessageErrors, SetTempPathRefusesNullAndTakesEmptyAsTheDefault) {
    zelk_test::ScratchDir dir;
    const std::string scratch = dir.Path() + zelk_test::kSeparator;

    ParserPtr fresh = NewParser();
    // The default directory is learned by receiving a file with an object whose path was never
    // set, so the test needs no knowledge of where it lies.
    const std::filesystem::path defaultDir = ReceivedFileDirectory(*fresh);
    ASSERT_FALSE(defaultDir.empty());
    // If the two directories were the same, the checks below could not tell a kept path from the
    // default.
    ASSERT_FALSE(SameDirectory(defaultDir, dir.Path()));

    ParserPtr p = NewParser();
    p->SetTempPath(scratch.c_str());
    p->SetTempPath(nullptr);
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_BAD_ARGUMENT);
    EXPECT_TRUE(SameDirectory(ReceivedFileDirectory(*p), dir.Path()));

    // Clears the refusal's reason and the message just received, so that the code checked next
    // belongs to the empty path and the object can receive again.
    p->Reset(0);
    p->SetTempPath("");
    EXPECT_EQ(p->GetErrorCode(), ZELK_E_NONE);
    EXPECT_TRUE(SameDirectory(ReceivedFileDirectory(*p), defaultDir));
}

// ---- the const overloads and the owning handle -----------------------------------

TEST(MessageErrors, ConstInputAndTheOwningHandleNeedNoCasts) {
    const Bytes wire = zelk_test::Plain(3, 4, {zelk_test::ByteRec(1, 9)});
    zelk::ParserPtr p = zelk::MakeParser();
    ASSERT_TRUE(p);
    int used = 0;
    // Five bytes do not complete the 11-byte header, so the step stays STEP_IDLE; the second call
    // goes on from the sixth byte and finishes the message.
    EXPECT_EQ(p->StreamIn(wire.data(), 5, &used), STEP_IDLE);
    EXPECT_EQ(p->StreamInEx(wire.data() + 5, static_cast<int>(wire.size() - 5), &used), STEP_DONE);
    EXPECT_EQ(p->GetCmd(), 3);
}

}  // namespace
