// Random messages built from the input, streamed out, and streamed in again
// under random chunking. Properties: the receiver rebuilds exactly the
// message that was built; a plain message received and streamed out again
// gives the bytes that were received; nothing leaks.
//
// Input: two seed bytes for the chunk plan, a flags byte (bit 0: enciphered;
// bit 1: feed with StreamInEx), command and sequence (16 bits each), the
// parameter count, then for each parameter a kind byte and its value:
//   0 byte, 1 word, 2 dword, 3 data (16-bit length), 4 string (8-bit length),
//   5 GUID, 6 VARIANT (sub-kind byte, then its value), 7 file (16-bit length;
//   data when enciphered, which files never are), 8 large data (a 16-bit
//   count of 16-byte units, at most MAX_BODY_LEN bytes; one per message, the
//   next ones are data).
// Value bytes run out into zeros at the input's end. Each parameter's id is
// its index, so lookups by id reach every one.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ZelkParser.h"
#include "fuzz_support.h"
#include "runtime/pools.h"

namespace {

using Bytes = std::vector<unsigned char>;

unsigned char kKey[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                          0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

Bytes Take(zelk_fuzz::Reader& in, std::size_t n) {
    Bytes b;
    b.reserve(n);
    for (std::size_t i = 0; i < n; ++i) b.push_back(in.Byte());
    return b;
}

Bytes ReadFile(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every piece StreamOut hands out, joined; false when it fails.
bool StreamAll(CParser& p, Bytes& out) {
    out.clear();
    for (;;) {
        unsigned char* piece = nullptr;
        int length = 0;
        const int step = p.StreamOut(&piece, &length);
        if (step == STEP_ERROR) return false;
        out.insert(out.end(), piece, piece + length);
        if (step == STEP_DONE) return true;
    }
}

void AddVariant(CParser& p, unsigned char id, zelk_fuzz::Reader& in) {
    VARIANT v;
    VariantInit(&v);
    switch (in.Byte() % 6) {
    case 0: v.vt = VT_EMPTY; break;
    case 1: v.vt = VT_I4; v.lVal = static_cast<LONG>(in.U32()); break;
    case 2: {
        v.vt = VT_R8;
        uint64_t bits = static_cast<uint64_t>(in.U32()) | (static_cast<uint64_t>(in.U32()) << 32);
        std::memcpy(&v.dblVal, &bits, sizeof bits);
        break;
    }
    case 3: v.vt = VT_UI1; v.bVal = in.Byte(); break;
    case 4: v.vt = VT_BOOL; v.boolVal = (in.Byte() & 1) != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: {
        // Whole 16-bit units, as a BSTR made from a string has.
        Bytes s = Take(in, in.Byte() & ~1u);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(s.data()),
                                          static_cast<unsigned>(s.size()));
        break;
    }
    }
    p.AddVariantParam(id, &v);
    VariantClear(&v);
}

bool SameVariant(CParser& a, CParser& b, unsigned char id) {
    VARIANT x, y;
    VariantInit(&x);
    VariantInit(&y);
    const int gotX = a.GetVariantParam(id, &x);
    const int gotY = b.GetVariantParam(id, &y);
    bool same = gotX == gotY && x.vt == y.vt;
    if (same && gotX == 1) {
        switch (x.vt) {
        case VT_I4: same = x.lVal == y.lVal; break;
        case VT_R8: same = std::memcmp(&x.dblVal, &y.dblVal, sizeof x.dblVal) == 0; break;
        case VT_UI1: same = x.bVal == y.bVal; break;
        case VT_BOOL: same = x.boolVal == y.boolVal; break;
        case VT_BSTR:
            same = SysStringByteLen(x.bstrVal) == SysStringByteLen(y.bstrVal) &&
                   std::memcmp(x.bstrVal, y.bstrVal, SysStringByteLen(x.bstrVal)) == 0;
            break;
        default: break;
        }
    }
    VariantClear(&x);
    VariantClear(&y);
    return same;
}

// The receiver holds what the sender built, parameter by parameter.
void CheckSame(CParser& sent, CParser& got) {
    ZELK_FUZZ_CHECK(got.GetCmd() == sent.GetCmd());
    ZELK_FUZZ_CHECK(got.GetSeq() == sent.GetSeq());
    ZELK_FUZZ_CHECK(got.GetEncrypt() == sent.GetEncrypt());
    ZELK_FUZZ_CHECK(got.GetParamCount() == sent.GetParamCount());
    ZELK_FUZZ_CHECK(got.GetBodyLen() == sent.GetBodyLen());
    for (unsigned i = 0; i < sent.GetParamCount(); ++i) {
        const auto id = static_cast<unsigned char>(i);
        const unsigned char type = sent.GetParamType(id);
        ZELK_FUZZ_CHECK(got.GetParamType(id) == type);
        switch (type) {
        case PT_BYTE: {
            unsigned char x = 0, y = 1;
            sent.GetByteParam(id, &x);
            got.GetByteParam(id, &y);
            ZELK_FUZZ_CHECK(x == y);
            break;
        }
        case PT_WORD: {
            unsigned short x = 0, y = 1;
            sent.GetWordParam(id, &x);
            got.GetWordParam(id, &y);
            ZELK_FUZZ_CHECK(x == y);
            break;
        }
        case PT_DWORD: {
            ZELK_ULONG x = 0, y = 1;
            sent.GetDWordParam(id, &x);
            got.GetDWordParam(id, &y);
            ZELK_FUZZ_CHECK(x == y);
            break;
        }
        case PT_DATA: {
            unsigned char *x = nullptr, *y = nullptr;
            ZELK_ULONG lx = 0, ly = 1;
            sent.GetDataParam(id, &x, &lx);
            got.GetDataParam(id, &y, &ly);
            ZELK_FUZZ_CHECK(lx == ly);
            ZELK_FUZZ_CHECK(lx == 0 || std::memcmp(x, y, lx) == 0);
            break;
        }
        case PT_STR: {
            char *x = nullptr, *y = nullptr;
            sent.GetStrParam(id, &x);
            got.GetStrParam(id, &y);
            ZELK_FUZZ_CHECK(std::strcmp(x, y) == 0);
            break;
        }
        case PT_GUID: {
            GUID x{}, y{};
            ZELK_FUZZ_CHECK(sent.GetGuidParam(id, &x) == got.GetGuidParam(id, &y));
            ZELK_FUZZ_CHECK(std::memcmp(&x, &y, sizeof x) == 0);
            break;
        }
        case PT_VARIANT:
            ZELK_FUZZ_CHECK(SameVariant(sent, got, id));
            break;
        case PT_FILE: {
            char *x = nullptr, *y = nullptr;
            sent.GetFileParam(id, &x);
            got.GetFileParam(id, &y);
            const Bytes contents = ReadFile(x);
            ZELK_FUZZ_CHECK(contents.empty() ? y == nullptr : y != nullptr && ReadFile(y) == contents);
            break;
        }
        default:
            ZELK_FUZZ_CHECK(false);
        }
    }
}

// Feeds wire to p the way a host does; returns the last step and the bytes
// the message used.
int Receive(CParser& p, Bytes& wire, zelk_fuzz::ChunkPlan& plan, bool useEx, std::size_t& used) {
    used = 0;
    int step = STEP_IDLE;
    while (used < wire.size()) {
        // At most about a thousand chunks, so that large messages stay quick.
        const std::size_t chunk = std::min(std::max(plan.Next(), wire.size() / 1024), wire.size() - used);
        std::size_t off = 0;
        while (off < chunk) {
            int n = -1;
            const int offered = static_cast<int>(chunk - off);
            step = useEx ? p.StreamInEx(wire.data() + used + off, offered, &n)
                         : p.StreamIn(wire.data() + used + off, offered, &n);
            ZELK_FUZZ_CHECK(n >= 0 && n <= offered);
            off += static_cast<std::size_t>(n);
            if (step == STEP_DONE || step == STEP_ERROR) {
                used += off;
                return step;
            }
            ZELK_FUZZ_CHECK(n > 0);
        }
        used += off;
    }
    return step;
}

void RunOne(const uint8_t* data, std::size_t size) {
    zelk_fuzz::Reader in(data, size);
    zelk_fuzz::ChunkPlan plan(in.U16());
    const uint8_t flags = in.Byte();
    const bool encrypt = (flags & 1) != 0;
    const bool useEx = (flags & 2) != 0;
    const std::string& dir = zelk_fuzz::ScratchDirectory();

    CParser* sender = AllocParser();
    CParser* receiver = AllocParser();
    CParser* again = AllocParser();
    if (sender == nullptr || receiver == nullptr || again == nullptr) {
        FreeParser(sender);
        FreeParser(receiver);
        FreeParser(again);
        return;
    }
    sender->SetKey(kKey);
    receiver->SetKey(kKey);
    receiver->SetTempPath(dir.c_str());

    uint16_t cmd = in.U16();
    sender->SetHeader(cmd == 0 ? 1 : cmd, in.U16(), encrypt ? static_cast<unsigned char>(flags | 1) : 0);
    const unsigned count = in.Byte() % (MAX_PARAMS + 1);
    bool largeAdded = false;
    for (unsigned i = 0; i < count; ++i) {
        const auto id = static_cast<unsigned char>(i);
        unsigned kind = in.Byte() % 9;
        if (kind == 7 && encrypt) kind = 3;
        if (kind == 8 && largeAdded) kind = 3;  // one large value per message
        largeAdded = largeAdded || kind == 8;
        switch (kind) {
        case 0: sender->AddByteParam(id, in.Byte()); break;
        case 1: sender->AddWordParam(id, in.U16()); break;
        case 2: sender->AddDWordParam(id, in.U32()); break;
        case 3: {
            Bytes b = Take(in, in.U16() % 5000);
            sender->AddDataParam(id, b.data(), static_cast<ZELK_ULONG>(b.size()));
            break;
        }
        case 4: {
            Bytes b = Take(in, in.Byte());
            std::string s;
            for (unsigned char c : b) s += static_cast<char>(c == 0 ? 'z' : c);
            sender->AddStrParam(id, s.c_str());
            break;
        }
        case 5: {
            Bytes b = Take(in, 16);
            GUID g;
            std::memcpy(&g, b.data(), sizeof g);
            sender->AddGuidParam(id, g);
            break;
        }
        case 6: AddVariant(*sender, id, in); break;
        case 7: {
            Bytes b = Take(in, in.U16() % 3000);
            const std::string name = dir + "/send-" + std::to_string(i);
            std::ofstream(name, std::ios::binary)
                .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
            sender->AddFileParam(id, name.c_str());
            break;
        }
        default: {
            // Up to the largest value a receiver takes.
            Bytes b(static_cast<std::size_t>(in.U16() % (MAX_BODY_LEN / 16 + 1)) * 16);
            for (std::size_t j = 0; j < b.size(); ++j) b[j] = static_cast<unsigned char>(j * 131 + i);
            sender->AddDataParam(id, b.data(), static_cast<ZELK_ULONG>(b.size()));
            break;
        }
        }
    }
    // Some blocks may not have been had: the sender holds what was added.
    const ZELK_ULONG guess = sender->GuessMaxSize();
    const bool sizable = guess >= 43;
    const ZELK_ULONG plainBody = sizable ? guess - 43 : 0;

    Bytes wire;
    const bool sent = StreamAll(*sender, wire);
    // A plain message always goes; an enciphered one while its body, padded
    // to whole blocks (plain length + 10, rounded up to 8), is one a receiver
    // takes: whatever is sent is received.
    const bool paddedFits = plainBody == 0 || 8 * ((uint64_t{plainBody} + 17) / 8) <= MAX_BODY_LEN;
    ZELK_FUZZ_CHECK(sent == (sizable && (!encrypt || paddedFits)));
    if (sent) {
        const std::size_t wireSize = wire.size();
        // Bytes of a next message behind it must stay unused.
        const unsigned char next[] = {0x02, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        wire.insert(wire.end(), next, next + sizeof next);
        std::size_t used = 0;
        const int step = Receive(*receiver, wire, plan, useEx, used);
        ZELK_FUZZ_CHECK(step == STEP_DONE);
        ZELK_FUZZ_CHECK(used == wireSize);
        CheckSame(*sender, *receiver);
        // Streamed out again: a plain message gives the same bytes, an
        // enciphered one (new filler) the same message.
        receiver->Reset(1);
        Bytes resent;
        ZELK_FUZZ_CHECK(StreamAll(*receiver, resent));
        if (!encrypt) {
            ZELK_FUZZ_CHECK(resent.size() == wireSize);
            ZELK_FUZZ_CHECK(std::memcmp(resent.data(), wire.data(), wireSize) == 0);
        } else {
            again->SetKey(kKey);
            std::size_t usedAgain = 0;
            ZELK_FUZZ_CHECK(Receive(*again, resent, plan, useEx, usedAgain) == STEP_DONE);
            ZELK_FUZZ_CHECK(usedAgain == resent.size());
            CheckSame(*sender, *again);
        }
    }
    FreeParser(sender);
    FreeParser(receiver);
    FreeParser(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::size_t baseline = zelk::testing::LiveMemoryBlocks();
    RunOne(data, size);
    ZELK_FUZZ_CHECK(zelk::testing::LiveMemoryBlocks() == baseline);
    zelk_fuzz::EmptyScratchDirectory();
    return 0;
}
