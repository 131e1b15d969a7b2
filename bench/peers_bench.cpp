// The libraries a host might pick instead, on the same content, used the way
// their own guides show.
//   msgpack-c: msgpack::pack into an sbuffer, msgpack::unpack, as<>; and its
//              streaming unpacker (reserve_buffer / buffer_consumed / next)
//              fed a message with the 1,000,000-byte value in 4096-byte
//              chunks, beside Decode_Plain/chunk:4096.
//   protobuf:  SerializeToArray and ParseFromArray of a generated message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <msgpack.hpp>

#include "bench_support.h"
#include "peer_example.h"
#include "peer_message.pb.h"

namespace {

using bench::MsgpackExample;
using bench::RightExample;

void Peer_Msgpack_RoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        MsgpackExample in;
        bench::FillExample(in);
        msgpack::sbuffer sbuf;
        msgpack::pack(sbuf, in);
        msgpack::object_handle oh = msgpack::unpack(sbuf.data(), sbuf.size());
        const auto out = oh.get().as<MsgpackExample>();
        benchmark::DoNotOptimize(out);
        if (!RightExample(out.b, out.w, out.d, out.s)) {
            state.SkipWithError("msgpack round trip failed");
            break;
        }
    }
}
BENCHMARK(Peer_Msgpack_RoundTrip);

void Peer_Protobuf_RoundTrip(benchmark::State& state) {
    unsigned char buf[64];
    for (auto _ : state) {
        zelkbench::Example in;
        bench::FillExample(in);
        const auto size = static_cast<int>(in.ByteSizeLong());
        const bool packed = size <= static_cast<int>(sizeof buf) && in.SerializeToArray(buf, size);
        zelkbench::Example out;
        const bool parsed = packed && out.ParseFromArray(buf, size);
        benchmark::DoNotOptimize(out.byte_value());
        benchmark::DoNotOptimize(out.str_value().data());
        if (!parsed || !RightExample(out.byte_value(), out.word_value(), out.dword_value(), out.str_value())) {
            state.SkipWithError("protobuf round trip failed");
            break;
        }
    }
}
BENCHMARK(Peer_Protobuf_RoundTrip);

// The same with what each library lets a caller keep between messages: one
// sbuffer, cleared, for msgpack-c (unpack makes its zone anew, as documented);
// two message objects, cleared, for protobuf (its guide's advice for speed).
void Peer_Msgpack_RoundTripReused(benchmark::State& state) {
    msgpack::sbuffer sbuf;
    for (auto _ : state) {
        MsgpackExample in;
        bench::FillExample(in);
        sbuf.clear();
        msgpack::pack(sbuf, in);
        msgpack::object_handle oh = msgpack::unpack(sbuf.data(), sbuf.size());
        const auto out = oh.get().as<MsgpackExample>();
        benchmark::DoNotOptimize(out);
        if (!RightExample(out.b, out.w, out.d, out.s)) {
            state.SkipWithError("msgpack round trip failed");
            break;
        }
    }
}
BENCHMARK(Peer_Msgpack_RoundTripReused);

void Peer_Protobuf_RoundTripReused(benchmark::State& state) {
    unsigned char buf[64];
    zelkbench::Example in, out;
    for (auto _ : state) {
        in.Clear();
        bench::FillExample(in);
        const auto size = static_cast<int>(in.ByteSizeLong());
        const bool packed = size <= static_cast<int>(sizeof buf) && in.SerializeToArray(buf, size);
        out.Clear();
        const bool parsed = packed && out.ParseFromArray(buf, size);
        benchmark::DoNotOptimize(out.byte_value());
        benchmark::DoNotOptimize(out.str_value().data());
        if (!parsed || !RightExample(out.byte_value(), out.word_value(), out.dword_value(), out.str_value())) {
            state.SkipWithError("protobuf round trip failed");
            break;
        }
    }
}
BENCHMARK(Peer_Protobuf_RoundTripReused);

// The large message as msgpack: [command, sequence, bin value].
std::vector<char> MsgpackDataMessage(const std::vector<unsigned char>& value) {
    msgpack::sbuffer sbuf;
    msgpack::packer<msgpack::sbuffer> pk(sbuf);
    pk.pack_array(3);
    pk.pack(uint16_t{1});
    pk.pack(uint16_t{1});
    pk.pack_bin(static_cast<uint32_t>(value.size()));
    pk.pack_bin_body(reinterpret_cast<const char*>(value.data()), static_cast<uint32_t>(value.size()));
    return std::vector<char>(sbuf.data(), sbuf.data() + sbuf.size());
}

// One message through the unpacker; the size of the bin value found, or 0.
std::size_t UnpackChunked(msgpack::unpacker& unp, const std::vector<char>& wire, std::size_t chunk) {
    std::size_t got = 0;
    for (std::size_t off = 0; off < wire.size(); off += chunk) {
        const std::size_t n = std::min(chunk, wire.size() - off);
        unp.reserve_buffer(n);
        std::memcpy(unp.buffer(), wire.data() + off, n);
        unp.buffer_consumed(n);
        msgpack::object_handle oh;
        while (unp.next(oh)) {
            const msgpack::object& o = oh.get();
            if (o.type == msgpack::type::ARRAY && o.via.array.size == 3 &&
                o.via.array.ptr[2].type == msgpack::type::BIN) {
                got = o.via.array.ptr[2].via.bin.size;
                benchmark::DoNotOptimize(o.via.array.ptr[2].via.bin.ptr);
            }
        }
    }
    return got;
}

void Peer_Msgpack_StreamUnpack(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const auto value = bench::Pattern(bench::kValueLen);
    const auto wire = MsgpackDataMessage(value);
    msgpack::unpacker unp;
    if (UnpackChunked(unp, wire, chunk) != value.size()) {
        state.SkipWithError("msgpack unpacker did not rebuild the message");
        return;
    }
    const uint64_t t0 = bench::Tsc();
    for (auto _ : state) {
        benchmark::DoNotOptimize(UnpackChunked(unp, wire, chunk));
    }
    bench::ReportBytes(state, t0, bench::Tsc(), bench::kValueLen);
}
BENCHMARK(Peer_Msgpack_StreamUnpack)->ArgName("chunk")->Arg(4096);

}  // namespace
