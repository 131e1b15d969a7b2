// The worked example as the peer libraries carry it, and the check that a
// decoded example came back whole; shared by the peer and decode benchmarks.
#ifndef ZELK_BENCH_PEER_EXAMPLE_H
#define ZELK_BENCH_PEER_EXAMPLE_H

#include <cstdint>
#include <cstring>
#include <string>

#include <msgpack.hpp>

namespace bench {

struct MsgpackExample {
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t d = 0;
    std::string s;
    MSGPACK_DEFINE(b, w, d, s)
};

inline bool RightExample(uint32_t b, uint32_t w, uint32_t d, const std::string& s) {
    return b == 0x2A && w == 0x1234 && d == 0x0A0B0C0D && s == "hi";
}
// The same for a string the library hands out, which may be null.
inline bool RightExample(uint32_t b, uint32_t w, uint32_t d, const char* s) {
    return b == 0x2A && w == 0x1234 && d == 0x0A0B0C0D && s != nullptr && std::strcmp(s, "hi") == 0;
}

}  // namespace bench

#endif  // ZELK_BENCH_PEER_EXAMPLE_H
