// Helpers for the encoder tests: a loop that pulls every piece of a message
// out of StreamOut, and records as the bytes they are sent as.
#ifndef ZELK_TESTS_ENCODER_FIXTURES_H
#define ZELK_TESTS_ENCODER_FIXTURES_H

#include <vector>

#include <ZelkParser.h>

#include "fixtures.h"

namespace zelk_test {

struct Piece {
    int step;
    Bytes bytes;
};

// Calls StreamOut until it returns STEP_DONE or -1 (at most maxCalls times)
// and keeps every piece; a failing call is kept as {-1, {}}.
inline std::vector<Piece> StreamPieces(CParser& p, int maxCalls = 1 << 20) {
    std::vector<Piece> pieces;
    for (int i = 0; i < maxCalls; ++i) {
        unsigned char* data = nullptr;
        int length = -7;
        int step = p.StreamOut(&data, &length);
        if (step == STEP_ERROR) {
            pieces.push_back({STEP_ERROR, {}});
            break;
        }
        pieces.push_back({step, Bytes(data, data + length)});
        if (step == STEP_DONE) break;
    }
    return pieces;
}

inline Bytes Joined(const std::vector<Piece>& pieces) {
    Bytes out;
    for (const auto& piece : pieces) Append(out, piece.bytes);
    return out;
}

// The whole message as StreamOut hands it out, or {} on failure.
inline Bytes StreamAll(CParser& p) {
    auto pieces = StreamPieces(p);
    if (pieces.empty() || pieces.back().step != STEP_DONE) return {};
    return Joined(pieces);
}

// A data-like or file record as bytes: type, id, little-endian length, the bytes.
inline Bytes LengthRecord(uint8_t type, uint8_t id, const Bytes& value) { return LenRec(type, id, value).bytes; }

}  // namespace zelk_test

#endif  // ZELK_TESTS_ENCODER_FIXTURES_H
