// Arbitrary bytes received as the value of a VARIANT parameter, handed to
// both readers. Properties: no crash or sanitizer report; the two readers
// judge every blob alike (both give it or both refuse it); what they give
// can be read and released (the copy with VariantClear, the view's array
// copied and destroyed); a refusal leaves GetVariantParam's VARIANT empty
// and GetVariantParamEx's untouched, but for a plain kind's image with bytes
// behind it, which both give as the image alone; nothing leaks.
//
// Input: the blob itself. It travels in a plain message through the
// decoder, as a peer would send it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZelkParser.h"
#include "fuzz_support.h"
#include "platform/endian.h"
#include "runtime/pools.h"

namespace {

// A data-like record's head: type, id, 32-bit length.
constexpr uint32_t kRecordHead = 6;

volatile unsigned g_sink;

void Touch(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += b[i];
    g_sink = sum;
}

// Reads everything an array gives: its shape through the calls, its data
// bytes, and a copy of it.
void ReadArray(SAFEARRAY* sa) {
    ZELK_FUZZ_CHECK(sa != nullptr);
    unsigned dims = SafeArrayGetDim(sa);
    ZELK_FUZZ_CHECK(dims >= 1);
    uint64_t bytes = SafeArrayGetElemsize(sa);
    for (unsigned d = 1; d <= dims; ++d) {
        LONG lb = 0, ub = 0;
        ZELK_FUZZ_CHECK(SafeArrayGetLBound(sa, d, &lb) == S_OK);
        ZELK_FUZZ_CHECK(SafeArrayGetUBound(sa, d, &ub) == S_OK);
        bytes *= sa->rgsabound[dims - d].cElements;
    }
    ZELK_FUZZ_CHECK(bytes <= UINT32_MAX);
    void* data = nullptr;
    ZELK_FUZZ_CHECK(SafeArrayAccessData(sa, &data) == S_OK);
    if (bytes != 0) Touch(data, static_cast<std::size_t>(bytes));
    ZELK_FUZZ_CHECK(SafeArrayUnaccessData(sa) == S_OK);
    SAFEARRAY* copy = nullptr;
    ZELK_FUZZ_CHECK(SafeArrayCopy(sa, &copy) == S_OK);
    ZELK_FUZZ_CHECK(SafeArrayDestroy(copy) == S_OK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > MAX_BODY_LEN - kRecordHead) return 0;
    const auto length = static_cast<uint32_t>(size);
    std::vector<unsigned char> wire(11 + kRecordHead + size);
    wire[0] = 0x02;
    zelk::StoreLE16(&wire[1], 1);  // command
    zelk::StoreLE16(&wire[3], 1);  // sequence
    wire[5] = 0;                   // plain
    wire[6] = 1;                   // one record
    zelk::StoreLE32(&wire[7], kRecordHead + length);
    wire[11] = PT_VARIANT;
    wire[12] = 1;
    zelk::StoreLE32(&wire[13], length);
    if (size != 0) std::memcpy(&wire[17], data, size);

    const std::size_t before = zelk::testing::LiveMemoryBlocks();
    CParser* p = AllocParser();
    if (p == nullptr) return 0;
    int used = 0;
    int step = p->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used);
    ZELK_FUZZ_CHECK(step == STEP_DONE);

    VARIANT copy;
    copy.vt = VT_I4;
    int copied = p->GetVariantParam(1, &copy);
    VARIANT view;
    VariantInit(&view);
    view.vt = VT_I2;
    view.iVal = 5;
    int viewed = p->GetVariantParamEx(1, &view);
    ZELK_FUZZ_CHECK(copied == viewed);
    if (!copied) {
        // Either both readers gave nothing (the copy empty, the view
        // untouched), or, for a plain kind's image with bytes behind it (a
        // VT_EMPTY image too), both gave the image, nothing that points
        // anywhere.
        const bool nothing = copy.vt == VT_EMPTY && view.vt == VT_I2 && view.iVal == 5;
        if (!nothing) {
            ZELK_FUZZ_CHECK(size > 16);
            ZELK_FUZZ_CHECK(copy.vt != VT_BSTR && (copy.vt & (VT_ARRAY | VT_BYREF)) == 0);
            ZELK_FUZZ_CHECK(copy.vt == zelk::LoadLE16(data));
            ZELK_FUZZ_CHECK(std::memcmp(&copy, &view, 16) == 0);
        }
    } else {
        ZELK_FUZZ_CHECK(copy.vt == view.vt);
        if (view.vt == VT_BSTR) {
            std::size_t units = 0;
            while (view.bstrVal[units] != 0) ++units;
            ZELK_FUZZ_CHECK(units <= SysStringLen(copy.bstrVal));
            Touch(copy.bstrVal, SysStringByteLen(copy.bstrVal));
        } else if (view.vt & VT_ARRAY) {
            ReadArray(view.parray);
            ReadArray(copy.parray);
        }
        ZELK_FUZZ_CHECK(VariantClear(&copy) == S_OK);
    }
    FreeParser(p);
    ZELK_FUZZ_CHECK(zelk::testing::LiveMemoryBlocks() == before);
    return 0;
}
