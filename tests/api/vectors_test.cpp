// The committed vectors in tests/vectors/: each decodes, fed whole and byte by
// byte, to exactly what the catalogue (support/vectors.h) says it holds, and a
// plain one encodes again to the very same bytes. Enciphered ones carry random
// filler, so for them only the decoding is compared. Every build runs these on
// the same files, so they also pin the wire format across platforms.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <ZelkParser.h>

#include "encoder_fixtures.h"
#include "parser_handle.h"
#include "vectors.h"
#include "worked_example.h"

namespace {

using vectors::Bytes;

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Takes a catalogue name without its extension: "worked_example" becomes the vectors directory
// plus "/worked_example.bin". The forward slash serves Windows too, whose file calls accept it.
std::string VectorPath(const char* name) {
    return std::string(ZELK_TEST_VECTORS) + "/" + name + ".bin";
}

// A receiving object with the vectors' key and its own directory for files.
ParserPtr Receiver(const zelk_test::ScratchDir& dir) {
    ParserPtr p = NewParser();
    // A null handle goes back to the caller, whose ASSERT_TRUE(p) ends the test; gtest's fatal
    // assertions cannot be used in a function that returns a value.
    if (!p) return p;
    unsigned char key[16];
    std::memcpy(key, vectors::kKey, sizeof key);
    p->SetKey(key);
    // Trailing separators are stripped by the loop below, so "work/" is passed on as "work". Its
    // empty() test has to come first, because back() on an empty string is undefined.
    std::string path = dir.File("");
    while (!path.empty() && (path.back() == '/' || path.back() == kSeparator)) path.pop_back();
    p->SetTempPath(path.c_str());
    return p;
}

// A failed ASSERT leaves only this helper: ExpectParam and the loop in ExpectMessage go on with
// the next parameter. v is not initialised, so nothing in it may be read before the call has
// returned 1.
void ExpectVariant(CParser& p, const vectors::Param& param) {
    VARIANT v;
    ASSERT_EQ(p.GetVariantParam(param.id, &v), 1);
    ASSERT_EQ(v.vt, param.vt);
    if (param.vt == VT_I4) {
        // The catalogue keeps the value unsigned, so the bits are compared: an lVal of -1 matches
        // 0xFFFFFFFF.
        EXPECT_EQ(static_cast<uint32_t>(v.lVal), param.number);
    } else if (param.vt == VT_BSTR) {
        ASSERT_NE(v.bstrVal, nullptr);
        // SysStringLen counts 16-bit units without the final zero, as text.size() does; the memcmp
        // below therefore covers twice that many bytes, 10 for five units.
        ASSERT_EQ(SysStringLen(v.bstrVal), param.text.size());
        EXPECT_EQ(std::memcmp(v.bstrVal, param.text.data(), 2 * param.text.size()), 0);
    } else {
        // Whatever is neither VT_I4 nor VT_BSTR is read as a one-dimensional array, so another
        // scalar kind in the catalogue needs a branch of its own above.
        SAFEARRAY* a = v.parray;
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->cDims, 1);
        EXPECT_EQ(static_cast<int32_t>(a->rgsabound[0].lLbound), static_cast<int32_t>(param.number));
        // Element size times count must give the catalogue's byte count, for example 4 * 4 = 16.
        // This has to hold before the memcmp, which reads that many bytes from the array.
        ASSERT_EQ(static_cast<std::size_t>(a->cbElements) * a->rgsabound[0].cElements, param.bytes.size());
        void* data = nullptr;
        ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
        EXPECT_EQ(std::memcmp(data, param.bytes.data(), param.bytes.size()), 0);
        // Ends the lock taken by SafeArrayAccessData. It must come before VariantClear, since OLE
        // Automation does not destroy an array that is still locked.
        SafeArrayUnaccessData(a);
    }
    VariantClear(&v);
}

// The trace puts the parameter's id into the failure messages of the whole switch, those raised
// inside ExpectVariant included.
void ExpectParam(CParser& p, const vectors::Param& param) {
    SCOPED_TRACE("parameter id " + std::to_string(param.id));
    EXPECT_EQ(p.GetParamType(param.id), param.type);
    switch (param.type) {
        case PT_BYTE: {
            unsigned char v = 0;
            ASSERT_EQ(p.GetByteParam(param.id, &v), 1);
            EXPECT_EQ(v, param.number);
            break;
        }
        case PT_WORD: {
            unsigned short v = 0;
            ASSERT_EQ(p.GetWordParam(param.id, &v), 1);
            EXPECT_EQ(v, param.number);
            break;
        }
        case PT_DWORD: {
            ZELK_ULONG v = 0;
            ASSERT_EQ(p.GetDWordParam(param.id, &v), 1);
            EXPECT_EQ(v, param.number);
            break;
        }
        case PT_DATA: {
            unsigned char* data = nullptr;
            // Starts at 1 so that empty data passes only if the call really writes a length of 0.
            // The data pointer is then left unread.
            ZELK_ULONG length = 1;
            ASSERT_EQ(p.GetDataParam(param.id, &data, &length), 1);
            ASSERT_EQ(length, param.bytes.size());
            if (length > 0) {
                EXPECT_EQ(Bytes(data, data + length), param.bytes);
            }
            break;
        }
        case PT_STR: {
            char* s = nullptr;
            ASSERT_EQ(p.GetStrParam(param.id, &s), 1);
            ASSERT_NE(s, nullptr);
            // std::string(s) ends at the first zero byte, so the catalogue's bytes for a string
            // hold neither a terminator nor a zero inside.
            EXPECT_EQ(std::string(s), std::string(param.bytes.begin(), param.bytes.end()));
            break;
        }
        case PT_GUID: {
            GUID g;
            ASSERT_EQ(p.GetGuidParam(param.id, &g), 1);
            EXPECT_EQ(std::memcmp(&g, param.bytes.data(), sizeof g), 0);
            break;
        }
        case PT_FILE: {
            char* name = nullptr;
            ASSERT_EQ(p.GetFileParam(param.id, &name), 1);
            if (param.bytes.empty()) {
                EXPECT_EQ(name, nullptr) << "no file is made for empty contents";
                break;
            }
            ASSERT_NE(name, nullptr);
            Bytes contents;
            ASSERT_TRUE(vectors::ReadFile(name, &contents)) << name;
            EXPECT_EQ(contents, param.bytes);
            break;
        }
        case PT_VARIANT: ExpectVariant(p, param); break;
        // A type added to the catalogue without a case here fails the test instead of passing
        // unchecked.
        default: FAIL() << "type " << int(param.type) << " in the catalogue";
    }
}

// The count is settled first, so a lost or extra record shows up as such. Parameters are then
// looked up by id, which means their order on the wire is not checked here.
void ExpectMessage(CParser& p, const vectors::Vector& vec) {
    EXPECT_EQ(p.GetCmd(), vec.cmd);
    EXPECT_EQ(p.GetSeq(), vec.seq);
    EXPECT_EQ(p.GetEncrypt(), vec.encrypt);
    ASSERT_EQ(p.GetParamCount(), vec.params.size());
    for (const vectors::Param& param : vec.params) ExpectParam(p, param);
}

// gtest builds a new fixture for every test and vector, so the bytes and the directory for
// received files are not shared between runs. A fatal failure in SetUp keeps the test body from
// running.
class Vectors : public ::testing::TestWithParam<vectors::Vector> {
protected:
    void SetUp() override {
        ASSERT_TRUE(vectors::ReadFile(VectorPath(GetParam().name), &bytes_))
            << VectorPath(GetParam().name) << " is missing";
        // Guarantees a whole header, so that size() - MESSAGE_HEADER_SIZE in DecodesWhole cannot
        // wrap around.
        ASSERT_GE(bytes_.size(), static_cast<std::size_t>(MESSAGE_HEADER_SIZE));
        ASSERT_TRUE(dir_.ok());
    }
    Bytes bytes_;
    zelk_test::ScratchDir dir_;
};

TEST_P(Vectors, DecodesWhole) {
    ParserPtr p = Receiver(dir_);
    ASSERT_TRUE(p);
    int used = -1;
    ASSERT_EQ(p->StreamInEx(bytes_.data(), static_cast<int>(bytes_.size()), &used), STEP_DONE);
    EXPECT_EQ(used, static_cast<int>(bytes_.size()));
    EXPECT_EQ(p->GetBodyLen(), bytes_.size() - MESSAGE_HEADER_SIZE);
    ExpectMessage(*p, GetParam());
}

// Every field longer than one byte is split across calls here, so the object has to carry its
// position and partial values from one StreamInEx to the next.
TEST_P(Vectors, DecodesByteByByte) {
    ParserPtr p = Receiver(dir_);
    ASSERT_TRUE(p);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        int used = -1;
        int step = p->StreamInEx(&bytes_[i], 1, &used);
        ASSERT_EQ(used, 1) << "at byte " << i;
        // For a 33-byte message, bytes 0 to 31 must report neither done nor error, and byte 32
        // must report STEP_DONE.
        if (i + 1 < bytes_.size()) {
            ASSERT_NE(step, STEP_DONE) << "done early, at byte " << i;
            ASSERT_NE(step, STEP_ERROR) << "at byte " << i;
        } else {
            ASSERT_EQ(step, STEP_DONE);
        }
    }
    ExpectMessage(*p, GetParam());
}

// The generator turns the vector's name into the test's name. gtest accepts only letters, digits
// and underscores there, and wants the names unique within a suite.
INSTANTIATE_TEST_SUITE_P(Committed, Vectors, ::testing::ValuesIn(vectors::All()),
                         [](const ::testing::TestParamInfo<vectors::Vector>& vector_info) {
                             return std::string(vector_info.param.name);
                         });

// Enciphered bodies carry random filler: only plain vectors can be encoded
// again byte for byte.
class PlainVectors : public Vectors {};

TEST_P(PlainVectors, EncodeAgainToTheSameBytes) {
    ParserPtr p = Receiver(dir_);
    ASSERT_TRUE(p);
    int used = -1;
    ASSERT_EQ(p->StreamInEx(bytes_.data(), static_cast<int>(bytes_.size()), &used), STEP_DONE);
    // Reset(1) readies the object for streaming out but keeps the decoded parameters, which are
    // all that the encoding below has to work from. Reset(0) would drop them.
    p->Reset(1);
    Bytes again(p->GuessMaxSize());
    int n = p->StreamOutHere(again.data(), static_cast<ZELK_ULONG>(again.size()));
    ASSERT_GT(n, 0);
    again.resize(static_cast<std::size_t>(n));
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(zelk_test::ToHex(again), zelk_test::ToHex(bytes_));
}

std::vector<vectors::Vector> Plain() {
    std::vector<vectors::Vector> plain;
    for (const vectors::Vector& vec : vectors::All()) {
        if (vec.encrypt == 0) plain.push_back(vec);
    }
    return plain;
}

INSTANTIATE_TEST_SUITE_P(Committed, PlainVectors, ::testing::ValuesIn(Plain()),
                         [](const ::testing::TestParamInfo<vectors::Vector>& vector_info) {
                             return std::string(vector_info.param.name);
                         });

TEST(VectorFiles, WorkedExampleIsTheDocumentedRun) {
    Bytes bytes;
    ASSERT_TRUE(vectors::ReadFile(VectorPath("worked_example"), &bytes));
    // The header is 11 bytes with little-endian fields: start 02, command 0x0102, sequence 7,
    // plain, 4 records, body length 0x16 = 22. The records take 3 + 4 + 6 + 9 = 22 bytes. Word and
    // dword values are big-endian, and the string's length of 3 counts its final zero.
    EXPECT_EQ(zelk_test::ToHex(bytes),
              zelk_test::ToHex(zelk_test::FromHex(
                  "02 02 01 07 00 00 04 16 00 00 00  01 01 2A  02 02 12 34"
                  "03 03 0A 0B 0C 0D  13 04 03 00 00 00 68 69 00")));
    EXPECT_EQ(zelk_test::ToHex(bytes),  // the fixture the tests build from
              zelk_test::ToHex(Bytes(std::begin(zelk_test::kWorkedExample), std::end(zelk_test::kWorkedExample))));
}

TEST(VectorFiles, KeyFileHoldsTheKey) {
    Bytes hex;
    ASSERT_TRUE(vectors::ReadFile(std::string(ZELK_TEST_VECTORS) + "/key.hex", &hex));
    EXPECT_EQ(zelk_test::FromHex(std::string(hex.begin(), hex.end())),
              Bytes(std::begin(vectors::kKey), std::end(vectors::kKey)));
}

// Every vector back to back in one stream, cut into chunks that fall across
// message boundaries: each message ends where its file ends and the rest of
// the chunk starts the next one.
TEST(VectorFiles, BackToBackInOneStream) {
    const std::vector<vectors::Vector> all = vectors::All();
    Bytes stream;
    // ends[i] is the stream offset just behind message i, where the parser has to stop.
    std::vector<std::size_t> ends;
    for (const vectors::Vector& vec : all) {
        Bytes bytes;
        ASSERT_TRUE(vectors::ReadFile(VectorPath(vec.name), &bytes)) << vec.name;
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        ends.push_back(stream.size());
    }
    // Chunks of 7 are shorter than the 11-byte header and so cut through it; the last size offers
    // the whole stream at once.
    for (std::size_t chunk : {std::size_t{7}, std::size_t{1000}, stream.size()}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        zelk_test::ScratchDir dir;
        ParserPtr p = Receiver(dir);
        ASSERT_TRUE(p);
        std::size_t at = 0;
        std::size_t message = 0;
        while (at < stream.size() && message < all.size()) {
            std::size_t n = std::min(chunk, stream.size() - at);
            int used = -1;
            int step = p->StreamInEx(&stream[at], static_cast<int>(n), &used);
            ASSERT_NE(step, STEP_ERROR) << "message " << all[message].name;
            // Without progress the loop would not end. used may be less than n, because the parser
            // stops at a message's end; the rest of the chunk is offered again from the new
            // position.
            ASSERT_GT(used, 0);
            at += static_cast<std::size_t>(used);
            if (step == STEP_DONE) {
                ASSERT_EQ(at, ends[message]) << all[message].name;
                ExpectMessage(*p, all[message]);
                // Clears the finished message for the next one, so it has to follow ExpectMessage,
                // which still reads the parameters.
                p->Reset(0);
                ++message;
            }
        }
        EXPECT_EQ(message, all.size());
    }
}

}  // namespace
