// The catalogue of the committed test vectors in tests/vectors/: what each
// message holds. tests/vectors/gen_vectors.cpp builds every message from this
// table and writes it as NAME.bin; tests/api/vectors_test.cpp decodes each file
// and compares what it finds with the same table, on every platform.
#ifndef ZELK_TESTS_VECTORS_H
#define ZELK_TESTS_VECTORS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <ZelkParser.h>

namespace vectors {

using Bytes = std::vector<unsigned char>;

// The key of every enciphered vector.
constexpr unsigned char kKey[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                    0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};

// One parameter. What each field means depends on type:
//   PT_BYTE/PT_WORD/PT_DWORD  number: the value
//   PT_DATA                   bytes: the data
//   PT_STR                    bytes: the characters, without the terminator
//   PT_GUID                   bytes: the GUID's 16 bytes in memory order
//   PT_FILE                   bytes: the file's contents (none: an empty file)
//   PT_VARIANT                vt: the VARIANT's type;
//                             VT_I4: number is lVal;
//                             VT_BSTR: text holds the units;
//                             VT_ARRAY|VT_I4, VT_ARRAY|VT_UI1: a vector with
//                             lower bound number and the elements in bytes,
//                             as they lie in memory (little-endian)
struct Param {
    unsigned char type;
    unsigned char id;
    uint32_t number = 0;
    Bytes bytes = {};
    VARTYPE vt = VT_EMPTY;
    std::u16string text = {};
};

struct Vector {
    const char* name;
    unsigned short cmd;
    unsigned short seq;
    unsigned char encrypt;
    std::vector<Param> params;
};

inline Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

inline Bytes Counting(std::size_t n, unsigned step) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * step + (i >> 8));
    return out;
}

// Elements of a VT_I4 array as they lie in memory.
inline Bytes I4s(std::initializer_list<int32_t> values) {
    Bytes out;
    for (int32_t v : values) {
        auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(u >> (8 * i)));
    }
    return out;
}

inline std::vector<Param> WorkedExample() {
    return {{PT_BYTE, 1, 0x2A}, {PT_WORD, 2, 0x1234}, {PT_DWORD, 3, 0x0A0B0C0D},
            {PT_STR, 4, 0, Text("hi")}};
}

// Every parameter type and kind that can be enciphered (files cannot).
inline std::vector<Param> EveryInlineType() {
    return {
        {PT_BYTE, 1, 0x00},
        {PT_BYTE, 2, 0xFF},
        {PT_WORD, 3, 0xFFFE},
        {PT_DWORD, 4, 0xFFFFFFFE},
        {PT_DWORD, 5, 0x00000001},
        {PT_DATA, 6, 0, Counting(300, 7)},
        {PT_DATA, 7, 0, {}},
        {PT_GUID, 8, 0, {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}},
        {PT_STR, 9, 0, Text("The quick brown fox")},
        {PT_STR, 10, 0, {}},
        {PT_VARIANT, 11, 0x81234567, {}, VT_I4},
        {PT_VARIANT, 12, 0, {}, VT_BSTR, u"abc\u00e9\u4e2d"},
        {PT_VARIANT, 13, 0, I4s({1, -2, 0x7FFFFFFF, -0x7FFFFFFF - 1}), VT_ARRAY | VT_I4},
        {PT_VARIANT, 14, 1, Counting(10, 3), VT_ARRAY | VT_UI1},
        {PT_BYTE, 255, 0x7F},
    };
}

inline std::vector<Param> EveryType() {
    std::vector<Param> params = EveryInlineType();
    params.push_back({PT_FILE, 20, 0, Counting(5000, 11)});
    params.push_back({PT_FILE, 21, 0, {}});
    params.push_back({PT_STR, 22, 0, Text("after the files")});
    return params;
}

inline std::vector<Param> FullTable() {
    std::vector<Param> params;
    for (int i = 0; i < MAX_PARAMS; ++i) {
        auto id = static_cast<unsigned char>(i);
        switch (i % 3) {
            case 0: params.push_back({PT_BYTE, id, static_cast<uint32_t>(i)}); break;
            case 1: params.push_back({PT_WORD, id, static_cast<uint32_t>(i * 257)}); break;
            default: params.push_back({PT_DWORD, id, static_cast<uint32_t>(i) * 0x01010101u}); break;
        }
    }
    return params;
}

// A plain body that streams out in several 4096-byte pieces.
inline std::vector<Param> ManyPieces() {
    return {{PT_DATA, 1, 0, Counting(9000, 13)}, {PT_STR, 2, 0, Text("tail")},
            {PT_DATA, 3, 0, Counting(4090, 5)}};
}

inline std::vector<Vector> All() {
    return {
        {"worked_example", 0x0102, 7, 0, WorkedExample()},
        {"no_params", 5, 1, 0, {}},
        {"every_type", 0x7FFF, 0xFFFF, 0, EveryType()},
        {"full_table", 0xFFFF, 0, 0, FullTable()},
        {"many_pieces", 0x0200, 2, 0, ManyPieces()},
        {"enc_worked_example", 0x0102, 7, 1, WorkedExample()},
        {"enc_every_type", 0x0103, 8, 1, EveryInlineType()},
        {"enc_one_byte_flag_80", 0x0104, 9, 0x80, {{PT_BYTE, 1, 0x2A}}},
    };
}

inline bool ReadFile(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

inline bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace vectors

#endif  // ZELK_TESTS_VECTORS_H
