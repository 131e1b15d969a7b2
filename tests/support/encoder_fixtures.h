// Helpers for the encoder tests: records as the bytes they are sent as.
#ifndef ZELK_TESTS_ENCODER_FIXTURES_H
#define ZELK_TESTS_ENCODER_FIXTURES_H

#include <vector>

#include <ZelkParser.h>

#include "fixtures.h"

namespace zelk_test {

// A data-like or file record as bytes: type, id, little-endian length, the bytes.
inline Bytes LengthRecord(uint8_t type, uint8_t id, const Bytes& value) { return LenRec(type, id, value).bytes; }

}  // namespace zelk_test

#endif  // ZELK_TESTS_ENCODER_FIXTURES_H
