// The receiving half of the worked example alone, with what each library
// lets a caller keep between messages: ours, one object fed the 33 bytes,
// its four values read back, then Reset(0); msgpack-c, unpack of the packed
// example and as<>; protobuf, ParseFromArray into a kept message, cleared.
// The wire images are made once, outside the loops, so that only decoding
// is timed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "ZelkParser.h"
#include "bench_support.h"
#include "peer_example.h"
#include "peer_message.pb.h"

namespace {

using bench::MsgpackExample;
using bench::RightExample;

void Decode_Example(benchmark::State& state) {
    std::vector<unsigned char> wire = bench::ExampleMessage();
    CParser* r = AllocParser();
    for (auto _ : state) {
        int used = 0;
        unsigned char b = 0;
        unsigned short w = 0;
        ZELK_ULONG d = 0;
        char* s = nullptr;
        const bool ok = r->StreamInEx(wire.data(), static_cast<int>(wire.size()), &used) == STEP_DONE &&
                        used == static_cast<int>(wire.size()) && r->GetByteParam(1, &b) &&
                        r->GetWordParam(2, &w) && r->GetDWordParam(3, &d) && r->GetStrParam(4, &s) &&
                        RightExample(b, w, d, s);
        benchmark::DoNotOptimize(s);
        r->Reset(0);
        if (!ok) {
            state.SkipWithError("the example did not decode");
            break;
        }
    }
    FreeParser(r);
}
BENCHMARK(Decode_Example);

void Peer_Msgpack_Unpack(benchmark::State& state) {
    MsgpackExample in;
    bench::FillExample(in);
    msgpack::sbuffer sbuf;
    msgpack::pack(sbuf, in);
    for (auto _ : state) {
        msgpack::object_handle oh = msgpack::unpack(sbuf.data(), sbuf.size());
        const auto out = oh.get().as<MsgpackExample>();
        benchmark::DoNotOptimize(out);
        if (!RightExample(out.b, out.w, out.d, out.s.c_str())) {
            state.SkipWithError("msgpack unpack failed");
            break;
        }
    }
}
BENCHMARK(Peer_Msgpack_Unpack);

void Peer_Protobuf_Parse(benchmark::State& state) {
    zelkbench::Example in, out;
    bench::FillExample(in);
    const std::string wire = in.SerializeAsString();
    for (auto _ : state) {
        out.Clear();
        const bool parsed = out.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
        benchmark::DoNotOptimize(out.str_value().data());
        if (!parsed || !RightExample(out.byte_value(), out.word_value(), out.dword_value(), out.str_value().c_str())) {
            state.SkipWithError("protobuf parse failed");
            break;
        }
    }
}
BENCHMARK(Peer_Protobuf_Parse);

}  // namespace
