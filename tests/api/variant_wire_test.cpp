// VARIANT parameters on the wire: the blob's bytes, round trips through the
// codec, and blobs from a peer that disagree with themselves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ZelkParser.h>

#include "decoder_fixtures.h"
#include "parser_handle.h"

namespace {

using zelk_test::Bytes;

Bytes Hex(const std::string& text) { return zelk_test::FromHex(text); }

// Where the array cases below spoil a blob, by the layout's own names.
namespace vb = zelk::variant_blob;
constexpr unsigned kDesc = vb::kOffDescriptor;
constexpr unsigned kFirstBound = kDesc + vb::kDescBounds;
constexpr unsigned kNoDimensionData = vb::DataOffsetOf(0);

// Writes the whole message into one buffer sized by GuessMaxSize. Parameters added earlier survive
// Reset(1). Each call starts from the same reset and command, so the results of two calls can be
// compared byte by byte. On failure the result is empty.
Bytes Send(CParser& p) {
    p.Reset(1);
    p.SetCmd(1);
    Bytes out(p.GuessMaxSize());
    int n = p.StreamOutHere(out.data(), static_cast<ZELK_ULONG>(out.size()));
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The blob of a message holding one VARIANT: after the 11-byte header and
// the record's type, id and length.
Bytes BlobOf(const VARIANT& v) {
    ParserPtr p = NewParser();
    p->AddVariantParam(1, &v);
    EXPECT_EQ(p->GetParamCount(), 1);
    Bytes wire = Send(*p);
    EXPECT_GE(wire.size(), 17u);
    // The check above does not stop the function, so this return keeps the indexing below inside
    // the buffer.
    if (wire.size() < 17) return {};
    EXPECT_EQ(wire[11], PT_VARIANT);
    // The length is little-endian in bytes 13 to 16 and must cover the rest of the message. A
    // plain VT_I4 has a 16-byte blob, so the message is 17 + 16 = 33 bytes long.
    uint32_t len = static_cast<uint32_t>(wire[13] | wire[14] << 8 | wire[15] << 16 | wire[16] << 24);
    EXPECT_EQ(len, wire.size() - 17);
    return Bytes(wire.begin() + 17, wire.end());
}

// Feeds the whole message in one call and expects it to be complete after it. The parser is
// returned even if that check fails.
ParserPtr Receive(const Bytes& wire) {
    ParserPtr p = NewParser();
    int used = 0;
    int step = p->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used);
    EXPECT_EQ(step, STEP_DONE);
    return p;
}

// Puts the blob straight into a message as parameter 1. This gets malformed blobs to the readers,
// as AddVariantParam is not involved.
ParserPtr ReceiveBlob(const Bytes& blob) {
    return Receive(zelk_test::Plain(1, 1, {zelk_test::LenRec(PT_VARIANT, 1, blob)}));
}

// A one-dimensional array made by SafeArrayCreate (its fFeatures exactly
// FADF_HAVEVARTYPE), filled with 1, 2, 3, ...
SAFEARRAY* FilledVector(VARTYPE vt, LONG lbound, ULONG count) {
    // The element count comes first in a bound, then the lower bound.
    SAFEARRAYBOUND bound{count, lbound};
    SAFEARRAY* sa = SafeArrayCreate(vt, 1, &bound);
    auto* data = static_cast<unsigned char*>(sa->pvData);
    // Fills bytes, not elements: the first VT_I4 is 01 02 03 04 in memory.
    for (ULONG i = 0; i < count * sa->cbElements; ++i) data[i] = static_cast<unsigned char>(i + 1);
    return sa;
}

TEST(VariantBlob, BytesOfEachKind) {
    VARIANT i4;
    VariantInit(&i4);
    i4.vt = VT_I4;
    i4.lVal = 0x11223344;
    // The image is 16 bytes: the type in two, three reserved words in six and the value in eight.
    // The numbers are little-endian, so 0x11223344 is sent as 44 33 22 11, followed by the unused
    // half of the value.
    EXPECT_EQ(BlobOf(i4), Hex("0300 000000000000 4433221100000000"));

    const OLECHAR abc[] = {'a', 'b', 'c', 0};
    VARIANT s;
    VariantInit(&s);
    s.vt = VT_BSTR;
    // A reserved word that is not zero shows that these words are sent for strings too, here as 01
    // 02.
    s.wReserved1 = 0x0201;
    s.bstrVal = SysAllocString(abc);
    // The string's pointer is not sent: the value bytes are zero.
    EXPECT_EQ(BlobOf(s), Hex("0800 010200000000 0000000000000000 610062006300 0000"));
    SysFreeString(s.bstrVal);
    // abc + 3 points at the final zero, which makes an empty string. Its blob is the 16-byte image
    // and one zero unit, 18 bytes.
    s.bstrVal = SysAllocString(abc + 3);
    EXPECT_EQ(BlobOf(s).size(), 18u);  // empty
    SysFreeString(s.bstrVal);
    s.bstrVal = nullptr;
    EXPECT_EQ(BlobOf(s), Hex("0800 010200000000 0000000000000000 0000"));  // null: empty too

    VARIANT a;
    VariantInit(&a);
    a.vt = VT_ARRAY | VT_I4;
    // The data offset counts from the start of the blob: 16 for the image, 8 for offset and
    // length, 16 for the fixed part of the descriptor and 8 per dimension, which gives 48 here.
    // The lock count and data pointer are expected as zero.
    a.parray = FilledVector(VT_I4, 0, 4);
    EXPECT_EQ(BlobOf(a), Hex("0320 000000000000 0000000000000000"  // image
                             "30000000 10000000"                   // data offset 48, length 16
                             "0100 8000 04000000 00000000 00000000" // cDims, fFeatures, cb, locks, pvData
                             "04000000 00000000"                   // 4 from 0
                             "01020304 05060708 090a0b0c 0d0e0f10"));
    // Frees the array before the same VARIANT is filled with the next one.
    VariantClear(&a);

    a.vt = VT_ARRAY | VT_UI1;
    a.parray = FilledVector(VT_UI1, 1, 10);
    Bytes ui1 = BlobOf(a);
    // 48 bytes up to the data and 10 one-byte elements.
    ASSERT_EQ(ui1.size(), 58u);
    EXPECT_EQ(Bytes(ui1.begin() + 16, ui1.begin() + 48),
              Hex("30000000 0a000000 0100 8000 01000000 00000000 00000000 0a000000 01000000"));
    VariantClear(&a);

    // SafeArrayCreate takes the leftmost bound first, while the expected blob below has them the
    // other way round.
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -2}};
    a.vt = VT_ARRAY | VT_I2;
    a.parray = SafeArrayCreate(VT_I2, 2, bounds);
    Bytes i2 = BlobOf(a);
    // With two dimensions the data starts at 24 + 16 + 2 * 8 = 56, and six elements of 2 bytes
    // follow.
    ASSERT_EQ(i2.size(), 68u);
    // D = 32; the bounds in the descriptor's order, the rightmost first.
    EXPECT_EQ(Bytes(i2.begin() + 16, i2.begin() + 56),
              Hex("38000000 0c000000 0200 8000 02000000 00000000 00000000"
                  "03000000 feffffff 02000000 01000000"));
    VariantClear(&a);
}

TEST(VariantBlob, RoundTripsThroughTheCodec) {
    const OLECHAR units[] = {'z', 'e', 'l', 0};
    VARIANT r8, str, arr;
    VariantInit(&r8);
    r8.vt = VT_R8;
    r8.dblVal = -0.125;
    VariantInit(&str);
    str.vt = VT_BSTR;
    str.bstrVal = SysAllocString(units);
    VariantInit(&arr);
    arr.vt = VT_ARRAY | VT_R8;
    // The indices run from -1 to 1, so the element set next, at position 2, is the one with index
    // 1.
    arr.parray = SafeArrayCreateVector(VT_R8, -1, 3);
    static_cast<double*>(arr.parray->pvData)[2] = 2.5;

    ParserPtr out = NewParser();
    out->AddVariantParam(1, &r8);
    out->AddVariantParam(2, &str);
    out->AddVariantParam(3, &arr);
    Bytes wire = Send(*out);
    ParserPtr in = Receive(wire);
    ASSERT_EQ(in->GetParamCount(), 3);

    // One VARIANT receives all the results. The double owns nothing and can be overwritten; the
    // string and the array from GetVariantParam must be cleared before v is used again.
    VARIANT v;
    ASSERT_EQ(in->GetVariantParam(1, &v), 1);
    EXPECT_EQ(v.vt, VT_R8);
    // -0.125 is exact in binary, so it can be compared with ==. The same goes for 2.5 below.
    EXPECT_EQ(v.dblVal, -0.125);
    ASSERT_EQ(in->GetVariantParam(2, &v), 1);
    EXPECT_EQ(std::basic_string<OLECHAR>(v.bstrVal), std::basic_string<OLECHAR>(units));
    VariantClear(&v);
    ASSERT_EQ(in->GetVariantParam(3, &v), 1);
    LONG lb = 0;
    SafeArrayGetLBound(v.parray, 1, &lb);
    EXPECT_EQ(lb, -1);
    EXPECT_EQ(static_cast<double*>(v.parray->pvData)[2], 2.5);
    VariantClear(&v);
    // A view, so v is simply overwritten by the next call and not cleared.
    ASSERT_EQ(in->GetVariantParamEx(3, &v), 1);
    EXPECT_EQ(static_cast<double*>(v.parray->pvData)[2], 2.5);
    // With this, views of both the string and the array have been handed out before the message is
    // sent on, so a view that altered the stored blob would change the bytes compared next.
    ASSERT_EQ(in->GetVariantParamEx(2, &v), 1);

    // Reading changes nothing that travels: sent on, the message is the same.
    EXPECT_EQ(Send(*in), wire);
    VariantClear(&str);
    VariantClear(&arr);
}

// A received blob that disagrees with itself is refused by both readers:
// GetVariantParam leaves the VARIANT empty, GetVariantParamEx leaves it as
// it was.
void ExpectRefused(const Bytes& blob, const std::string& name) {
    ParserPtr p = ReceiveBlob(blob);
    // The message itself is accepted and the parameter keeps its type; the disagreement is noticed
    // only when it is read.
    ASSERT_EQ(p->GetParamType(1), PT_VARIANT) << name;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = 7;
    // GetVariantParamEx goes first because it must leave the VT_I2 with 7 in place.
    // GetVariantParam empties the VARIANT, so the other order would spoil this check.
    EXPECT_EQ(p->GetVariantParamEx(1, &v), 0) << name;
    EXPECT_EQ(v.vt, VT_I2) << name;
    EXPECT_EQ(v.iVal, 7) << name;
    EXPECT_EQ(p->GetVariantParam(1, &v), 0) << name;
    EXPECT_EQ(v.vt, VT_EMPTY) << name;
}

// Both readers must agree. The copy is cleared before v is used for the view, and the view is left
// alone.
void ExpectAccepted(const Bytes& blob, const std::string& name) {
    ParserPtr p = ReceiveBlob(blob);
    VARIANT v;
    ASSERT_EQ(p->GetVariantParam(1, &v), 1) << name;
    VariantClear(&v);
    ASSERT_EQ(p->GetVariantParamEx(1, &v), 1) << name;
}

// Writes v in little-endian order over four existing bytes: 56 becomes 38 00 00 00. The vector
// does not grow, and at() throws if the position is out of range.
void Put32(Bytes& b, std::size_t at, uint32_t v) {
    // Through at(): with the check in sight, GCC's -O3 no longer warns of a
    // write it cannot see the room for.
    for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

TEST(VariantBlob, APlainImageWithBytesBehindItGivesTheImageAndZero) {
    // Both readers yield 0 and leave the image (type, reserved words, value)
    // in the host's VARIANT, the tail ignored; a refused kind's image is not
    // given, whatever follows it.
    ParserPtr p = ReceiveBlob(Hex("0300 0100 0200 0300 0500000000000000 00000000"));
    for (int ex = 0; ex < 2; ++ex) {
        VARIANT v;
        // Set up anew in each pass, so the second reader cannot succeed on values left by the
        // first.
        VariantInit(&v);
        v.vt = VT_I2;
        v.iVal = 7;
        // A return of 0 alone therefore does not mean that the VARIANT is as it was, not even with
        // GetVariantParamEx.
        EXPECT_EQ(ex ? p->GetVariantParamEx(1, &v) : p->GetVariantParam(1, &v), 0) << ex;
        EXPECT_EQ(v.vt, VT_I4) << ex;
        EXPECT_EQ(v.wReserved1, 1) << ex;
        EXPECT_EQ(v.wReserved3, 3) << ex;
        EXPECT_EQ(v.lVal, 5) << ex;
    }
    ExpectRefused(Hex("0900 000000000000 1122334411223344 00000000"), "dispatch with bytes behind it");
}

TEST(VariantBlob, PlainAndStringBlobsThatDisagreeAreRefused) {
    // A valid blob of 16 bytes. It is accepted first, so the refusal of its first 15 bytes below
    // can only be due to the missing one.
    const Bytes i4 = Hex("0300 000000000000 0500000000000000");
    ExpectAccepted(i4, "control");
    // One unit and the zero unit behind the image, 20 bytes in all. The string cases below break
    // this in one way each: no string part, one byte, three bytes, or two units without a zero at
    // the end.
    const Bytes str = Hex("0800 000000000000 0000000000000000 6100 0000");
    ExpectAccepted(str, "string control");

    struct Case {
        const char* name;
        Bytes blob;
    };
    // The type is the first little-endian word, so 0340 is 0x4003, VT_BYREF | VT_I4. The kinds
    // from "by reference" on have the full 16 bytes, which leaves the type as the only thing to
    // refuse.
    const std::vector<Case> cases = {
        {"shorter than an image", Bytes(i4.begin(), i4.end() - 1)},
        {"string kind with no string", Hex("0800 000000000000 0000000000000000")},
        {"array kind with no array", Hex("0320 000000000000 0000000000000000")},
        {"17-byte string", Hex("0800 000000000000 0000000000000000 00")},
        {"odd string length", Hex("0800 000000000000 0000000000000000 610000")},
        {"no final zero unit", Hex("0800 000000000000 0000000000000000 6100 6200")},
        {"by reference", Hex("0340 000000000000 1122334411223344")},
        {"dispatch", Hex("0900 000000000000 1122334411223344")},
        {"unknown", Hex("0d00 000000000000 1122334411223344")},
        {"record", Hex("2400 000000000000 1122334411223344")},
        {"lpstr", Hex("1e00 000000000000 1122334411223344")},
        {"vector", Hex("0310 000000000000 0000000000000000")},
    };
    for (const Case& c : cases) ExpectRefused(c.blob, c.name);
}

TEST(VariantBlob, ArrayBlobsThatDisagreeAreRefused) {
    // 4 x VT_I4 from 0, as a sender makes it.
    const Bytes good = Hex("0320 000000000000 0000000000000000 30000000 10000000"
                           "0100 8000 04000000 00000000 00000000 04000000 00000000"
                           "01000000 02000000 03000000 04000000");
    ExpectAccepted(good, "control");
    {
        Bytes locked = good;  // lock count and pointer words from the peer mean nothing
        Put32(locked, kDesc + vb::kDescLocks, 3);
        Put32(locked, kDesc + vb::kDescPvData, 0xDEADBEEF);
        ExpectAccepted(locked, "peer's lock count and pointer");
    }

    struct Case {
        const char* name;
        void (*spoil)(Bytes&);
    };
    const Case cases[] = {
        {"data offset too far", [](Bytes& b) { Put32(b, vb::kOffDataOffset, 56); }},
        {"data offset too near", [](Bytes& b) { Put32(b, vb::kOffDataOffset, kNoDimensionData); }},
        {"data length too long", [](Bytes& b) { Put32(b, vb::kOffDataLength, 20); }},
        {"data length too short", [](Bytes& b) { Put32(b, vb::kOffDataLength, 12); }},
        {"bounds count five", [](Bytes& b) { Put32(b, kFirstBound + vb::kBoundElements, 5); }},
        {"element size 2", [](Bytes& b) { Put32(b, kDesc + vb::kDescCbElements, 2); }},
        {"element size 8", [](Bytes& b) { Put32(b, kDesc + vb::kDescCbElements, 8); }},
        {"claims strings", [](Bytes& b) { b[kDesc + vb::kDescFeatures + 1] = 0x01; }},   // FADF_BSTR
        {"claims variants", [](Bytes& b) { b[kDesc + vb::kDescFeatures + 1] = 0x08; }},  // FADF_VARIANT
        {"claims records", [](Bytes& b) { b[kDesc + vb::kDescFeatures] = 0xA0; }},   // FADF_RECORD
        {"no dimension", [](Bytes& b) {
             b[kDesc + vb::kDescCDims] = 0;
             Put32(b, vb::kOffDataOffset, kNoDimensionData);
             b.resize(kNoDimensionData + 16);
         }},
        {"no dimension, nothing behind", [](Bytes& b) {
             b[kDesc + vb::kDescCDims] = 0;
             Put32(b, vb::kOffDataOffset, kNoDimensionData);
             Put32(b, vb::kOffDataLength, 0);
             b.resize(kNoDimensionData);
         }},
        {"two dimensions, one bound", [](Bytes& b) { b[kDesc + vb::kDescCDims] = 2; }},
        {"every dimension there is", [](Bytes& b) {
             b[kDesc + vb::kDescCDims] = 0xFF;
             b[kDesc + vb::kDescCDims + 1] = 0xFF;
         }},
        {"truncated", [](Bytes& b) { b.resize(b.size() - 4); }},
        {"bytes behind the data", [](Bytes& b) { b.push_back(0); }},
        {"shorter than a descriptor", [](Bytes& b) { b.resize(kNoDimensionData - 1); }},
        {"array of strings", [](Bytes& b) { b[vb::kOffVt] = 0x08; }},
        {"array of variants", [](Bytes& b) { b[vb::kOffVt] = 0x0C; }},
        {"array of unknown", [](Bytes& b) { b[vb::kOffVt] = 0x0D; }},
        {"array by reference", [](Bytes& b) { b[vb::kOffVt + 1] = 0x60; }},
    };
    for (const Case& c : cases) {
        Bytes blob = good;
        c.spoil(blob);
        ExpectRefused(blob, c.name);
    }

    // Element counts whose product passes 32 bits, with every other word
    // agreeing once the product is taken modulo 2^32: 0x10000 * 0x10000 * 4.
    Bytes huge = Hex("0320 000000000000 0000000000000000 38000000 00000000"
                     "0200 8000 04000000 00000000 00000000 00000100 00000000 00000100 00000000");
    ExpectRefused(huge, "element count beyond 32 bits");
    Bytes emptyDim = huge;
    Put32(emptyDim, kFirstBound + vb::kBoundElements, 0);  // 0 x 0x10000: no elements, a valid array
    ExpectAccepted(emptyDim, "a dimension of no elements");
}

TEST(VariantBlob, TwoDimensionsComeBackInTheirOrder) {
    // 2 x 3 VT_I2, the descriptor holding the rightmost dimension (3 from -2)
    // first, then the leftmost (2 from 1).
    Bytes blob = Hex("0220 000000000000 0000000000000000 38000000 0c000000"
                     "0200 8000 02000000 00000000 00000000 03000000 feffffff 02000000 01000000"
                     "0a000b000c000d000e000f00");
    ParserPtr p = ReceiveBlob(blob);
    // The first pass reads a copy, the second a view of the same parameter.
    for (int ex = 0; ex < 2; ++ex) {
        VARIANT v;
        ASSERT_EQ(ex ? p->GetVariantParamEx(1, &v) : p->GetVariantParam(1, &v), 1);
        ASSERT_EQ(SafeArrayGetDim(v.parray), 2u);
        LONG lb = 0, ub = 0;
        SafeArrayGetLBound(v.parray, 1, &lb);
        SafeArrayGetUBound(v.parray, 1, &ub);
        // Dimension 1 is the leftmost, stored last in the blob: 2 elements from 1 give the bounds
        // 1 and 2. Dimension 2 is stored first: 3 elements from -2 end at 0.
        EXPECT_EQ(lb, 1);
        EXPECT_EQ(ub, 2);
        SafeArrayGetLBound(v.parray, 2, &lb);
        SafeArrayGetUBound(v.parray, 2, &ub);
        EXPECT_EQ(lb, -2);
        EXPECT_EQ(ub, 0);
        // The sixth element is the last word of the blob, 0f00, which is 15. The data keeps its
        // memory order.
        EXPECT_EQ(static_cast<int16_t*>(v.parray->pvData)[5], 15);
        // Only the copy is the caller's to free; the view's array stays with p.
        if (!ex) VariantClear(&v);
    }
}

}  // namespace
