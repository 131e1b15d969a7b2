// Helpers for the receiving tests: hand-made records and messages, feeding a
// message in chunks the way a host does, and a snapshot of what was decoded
// (read through the public calls only).
#ifndef ZELK_TESTS_DECODER_FIXTURES_H
#define ZELK_TESTS_DECODER_FIXTURES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <ZelkParser.h>

#include "fixtures.h"
#include "worked_example.h"

namespace zelk_test {

// ---- records and messages ---------------------------------------------------

inline Record ByteRec(unsigned char id, unsigned char v) { return {{PT_BYTE, id, v}}; }
inline Record WordRec(unsigned char id, uint16_t v) {
    return {{PT_WORD, id, static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}};
}
inline Record DWordRec(unsigned char id, uint32_t v) {
    return {{PT_DWORD, id, static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
             static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}};
}
inline Record StrRec(unsigned char id, const std::string& s) {
    if (s.empty()) return LenHead(PT_STR, id, 0);
    Bytes v(s.begin(), s.end());
    v.push_back(0);
    return LenRec(PT_STR, id, v);
}

inline Bytes Body(std::initializer_list<Record> records) {
    Bytes b;
    for (const Record& r : records) b.insert(b.end(), r.bytes.begin(), r.bytes.end());
    return b;
}

// A plain message whose header counts the records and their bytes.
inline Bytes Plain(uint16_t cmd, uint16_t seq, std::initializer_list<Record> records) {
    Bytes body = Body(records);
    Bytes m = Header(cmd, seq, 0, static_cast<unsigned char>(records.size()),
                     static_cast<uint32_t>(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// The worked example (worked_example.h).
inline const Bytes& Example33() {
    static const Bytes b(std::begin(kWorkedExample), std::end(kWorkedExample));
    return b;
}
// Command 5, sequence 1, no parameters.
inline const Bytes& HeaderOnly11() {
    static const Bytes b = {0x02, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    return b;
}

// ---- feeding ----------------------------------------------------------------

struct Call {
    int step;
    int used;
};

// Feeds bytes in chunks of the given sizes (the last size repeats), following
// the host's protocol: each chunk is offered again from its first unused byte
// until it is used up, and feeding stops at STEP_DONE or -1. Every call is
// recorded; total receives the bytes the message used.
inline std::vector<Call> Feed(CParser& p, const Bytes& bytes, const std::vector<std::size_t>& sizes,
                              std::size_t* total = nullptr) {
    std::vector<Call> calls;
    std::size_t pos = 0;
    std::size_t chunkIndex = 0;
    int step = p.GetStep();
    while (pos < bytes.size() && step != STEP_DONE && step != STEP_ERROR) {
        std::size_t size = sizes[std::min(chunkIndex++, sizes.size() - 1)];
        std::size_t end = std::min(bytes.size(), pos + size);
        Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
        std::size_t off = 0;
        while (off < chunk.size()) {
            int used = -7;
            step = p.StreamIn(chunk.data() + off, static_cast<int>(chunk.size() - off), &used);
            calls.push_back({step, used});
            if (used < 0 || used > static_cast<int>(chunk.size() - off)) return calls;
            off += static_cast<std::size_t>(used);
            if (step == STEP_DONE || step == STEP_ERROR) break;
            if (used == 0) return calls;  // would never end
        }
        pos += off;
    }
    if (total != nullptr) *total = pos;
    return calls;
}

// Feeds with the cut points given (positions in bytes, ascending).
inline std::vector<Call> FeedCuts(CParser& p, const Bytes& bytes, const std::vector<std::size_t>& cuts,
                                  std::size_t* total = nullptr) {
    std::vector<std::size_t> sizes;
    std::size_t last = 0;
    for (std::size_t c : cuts) {
        sizes.push_back(c - last);
        last = c;
    }
    sizes.push_back(bytes.size() - last);
    return Feed(p, bytes, sizes, total);
}

// ---- what was decoded -------------------------------------------------------

struct DecodedParam {
    int id;
    int type;
    uint32_t scalar = 0;
    Bytes bytes;        // data, string (without the terminator GetStrParam adds), GUID, file contents
    bool hasName = false;
    bool operator==(const DecodedParam& o) const {
        return id == o.id && type == o.type && scalar == o.scalar && bytes == o.bytes &&
               hasName == o.hasName;
    }
};

struct Decoded {
    int step;
    unsigned cmd, seq, encrypt, count;
    uint32_t bodyLen;
    std::vector<DecodedParam> params;  // in the order listed (GetParamAt)
    bool operator==(const Decoded& o) const {
        return step == o.step && cmd == o.cmd && seq == o.seq && encrypt == o.encrypt &&
               count == o.count && bodyLen == o.bodyLen && params == o.params;
    }
};

// Everything a host can read back, for messages whose ids are unique (the
// values are read by id, which reaches the first parameter of each).
inline Decoded Snapshot(CParser& p) {
    Decoded d{p.GetStep(), p.GetCmd(), p.GetSeq(), p.GetEncrypt(), p.GetParamCount(), p.GetBodyLen(), {}};
    unsigned char uid = 0, type = 0;
    for (int index = 0; p.GetParamAt(index, &uid, &type) == 1; ++index) {
        DecodedParam q{uid, type, 0, {}, false};
        switch (static_cast<zelk::ParamType>(type)) {
        case zelk::ParamType::Byte: {
            unsigned char v = 0;
            p.GetByteParam(uid, &v);
            q.scalar = v;
            break;
        }
        case zelk::ParamType::Word: {
            unsigned short v = 0;
            p.GetWordParam(uid, &v);
            q.scalar = v;
            break;
        }
        case zelk::ParamType::DWord: {
            ZELK_ULONG v = 0;
            p.GetDWordParam(uid, &v);
            q.scalar = v;
            break;
        }
        case zelk::ParamType::Data: {
            unsigned char* data = nullptr;
            ZELK_ULONG len = 0;
            p.GetDataParam(uid, &data, &len);
            q.scalar = len;
            if (data != nullptr) q.bytes.assign(data, data + len);
            break;
        }
        case zelk::ParamType::Str: {
            char* s = nullptr;
            p.GetStrParam(uid, &s);
            q.bytes.assign(s, s + std::char_traits<char>::length(s));
            break;
        }
        case zelk::ParamType::Guid: {
            zelk::ole::GUID g{};
            q.scalar = static_cast<uint32_t>(p.GetGuidParam(uid, &g));
            auto* raw = reinterpret_cast<const unsigned char*>(&g);
            q.bytes.assign(raw, raw + sizeof g);
            break;
        }
        case zelk::ParamType::File: {
            char* name = nullptr;
            p.GetFileParam(uid, &name);
            q.hasName = name != nullptr;
            if (name != nullptr) q.bytes = ReadFile(name);
            break;
        }
        case zelk::ParamType::Variant:  // read by the VARIANT tests
            break;
        }
        d.params.push_back(q);
    }
    return d;
}

}  // namespace zelk_test

#endif  // ZELK_TESTS_DECODER_FIXTURES_H
