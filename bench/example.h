// The worked example through the library: built, streamed out, streamed in
// and read back, and the checks that it came back whole and went out as its
// 33 bytes; shared by the codec, thread and decode benchmarks (and, for the
// value check, the peers').
#ifndef ZELK_BENCH_EXAMPLE_H
#define ZELK_BENCH_EXAMPLE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZelkParser.h"
#include "bench_support.h"

namespace bench {

inline bool RightExample(uint32_t b, uint32_t w, uint32_t d, const std::string& s) {
    return b == 0x2A && w == 0x1234 && d == 0x0A0B0C0D && s == "hi";
}
// The same for a string the library hands out, which may be null.
inline bool RightExample(uint32_t b, uint32_t w, uint32_t d, const char* s) {
    return b == 0x2A && w == 0x1234 && d == 0x0A0B0C0D && s != nullptr && std::strcmp(s, "hi") == 0;
}

struct ExampleValues {
    unsigned char b = 0;
    unsigned short w = 0;
    ZELK_ULONG d = 0;
    char* s = nullptr;   // points into the receiving object
};

inline void BuildExample(CParser* p) {
    p->SetHeader(0x0102, 7, 0);
    p->AddByteParam(1, 0x2A);
    p->AddWordParam(2, 0x1234);
    p->AddDWordParam(3, 0x0A0B0C0D);
    p->AddStrParam(4, "hi");
}

// Sender to receiver and back into values; false when any step fails or the
// message is not its 33 bytes long.
inline bool ExampleTrip(CParser* s, CParser* r, ExampleValues& v) {
    BuildExample(s);
    unsigned char* piece = nullptr;
    int len = 0;
    if (s->StreamOut(&piece, &len) != STEP_DONE || len != 33) return false;
    int used = 0;
    if (r->StreamInEx(piece, len, &used) != STEP_DONE) return false;
    return r->GetByteParam(1, &v.b) && r->GetWordParam(2, &v.w) && r->GetDWordParam(3, &v.d) &&
           r->GetStrParam(4, &v.s);
}

inline bool ExampleRight(const ExampleValues& v) { return RightExample(v.b, v.w, v.d, v.s); }

// The example streams out as the 33 bytes built by hand (bench_support.h).
inline bool ExampleWireRight() {
    CParser* s = AllocParser();
    if (s == nullptr) return false;
    BuildExample(s);
    unsigned char* piece = nullptr;
    int len = 0;
    const bool ok = s->StreamOut(&piece, &len) == STEP_DONE &&
                    std::vector<unsigned char>(piece, piece + len) == ExampleMessage();
    FreeParser(s);
    return ok;
}

}  // namespace bench

#endif  // ZELK_BENCH_EXAMPLE_H
