// The worked example as it travels: command 0x0102, sequence 7, byte 1 =
// 0x2A, word 2 = 0x1234, dword 3 = 0x0A0B0C0D, string 4 = "hi"; 33 bytes.
// The one copy of these bytes that the tests, the benchmarks and the MSVC-ABI
// host build from (plain C++, no library headers: that host has none).
// VectorFiles.WorkedExampleIsTheDocumentedRun checks the committed vector
// against its own spelling of the bytes, and this copy against the vector.
#ifndef ZELK_TESTS_WORKED_EXAMPLE_H
#define ZELK_TESTS_WORKED_EXAMPLE_H

namespace zelk_test {

inline constexpr unsigned char kWorkedExample[33] = {
    0x02, 0x02, 0x01, 0x07, 0x00, 0x00, 0x04, 0x16, 0x00, 0x00, 0x00,  // header: 4 records, 22 bytes
    0x01, 0x01, 0x2A,                                                  // byte 1
    0x02, 0x02, 0x12, 0x34,                                            // word 2, big-endian
    0x03, 0x03, 0x0A, 0x0B, 0x0C, 0x0D,                                // dword 3, big-endian
    0x13, 0x04, 0x03, 0x00, 0x00, 0x00, 0x68, 0x69, 0x00,              // string 4, length 3
};

}  // namespace zelk_test

#endif  // ZELK_TESTS_WORKED_EXAMPLE_H
