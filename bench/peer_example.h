// The worked example as the peer libraries carry it, filled the same way
// wherever a peer benchmark builds one; shared by the peer and decode
// benchmarks. The check that it came back whole is bench::RightExample.
#ifndef ZELK_BENCH_PEER_EXAMPLE_H
#define ZELK_BENCH_PEER_EXAMPLE_H

#include <cstdint>
#include <string>

#include <msgpack.hpp>

#include "example.h"
#include "peer_message.pb.h"

namespace bench {

struct MsgpackExample {
    uint8_t b = 0;
    uint16_t w = 0;
    uint32_t d = 0;
    std::string s;
    MSGPACK_DEFINE(b, w, d, s)
};

inline void FillExample(MsgpackExample& m) {
    m.b = 0x2A;
    m.w = 0x1234;
    m.d = 0x0A0B0C0D;
    m.s = "hi";
}

inline void FillExample(zelkbench::Example& m) {
    m.set_byte_value(0x2A);
    m.set_word_value(0x1234);
    m.set_dword_value(0x0A0B0C0D);
    m.set_str_value("hi");
}

}  // namespace bench

#endif  // ZELK_BENCH_PEER_EXAMPLE_H
