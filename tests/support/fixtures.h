// What every test builds its cases from: byte strings (hand-written, in hex,
// or a seeded pattern), the message header laid out field by field, record
// bytes, a bounded loop that streams a message out piece by piece, files read
// and written whole, and a scratch directory that goes away with the test.
// encoder_fixtures.h and decoder_fixtures.h add what only sending or only
// receiving needs.
#ifndef ZELK_TESTS_FIXTURES_H
#define ZELK_TESTS_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <ZelkParser.h>

namespace zelk_test {

using Bytes = std::vector<unsigned char>;

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// ---- byte strings -----------------------------------------------------------

// "02 05 00" -> {0x02, 0x05, 0x00}; anything that is not a hex digit is skipped.
inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// {0x02, 0x05} -> "02 05", so that a failed comparison shows where bytes differ.
inline std::string ToHex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (unsigned char b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X ", b);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// n bytes that differ from place to place, so that a misplaced run shows; the
// same seed gives the same bytes, different seeds different ones.
inline Bytes Pattern(std::size_t n, uint32_t seed = 1) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
}

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes Concat(Bytes a, const Bytes& b) {
    Append(a, b);
    return a;
}

inline void PutLE16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
inline void PutLE32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// ---- wire layouts, written field by field -----------------------------------

inline Bytes Header(uint16_t cmd, uint16_t seq, uint8_t encrypt, uint8_t count, uint32_t bodyLen) {
    Bytes b{0x02};
    PutLE16(b, cmd);
    PutLE16(b, seq);
    b.push_back(encrypt);
    b.push_back(count);
    PutLE32(b, bodyLen);
    return b;
}

// One record.
struct Record {
    Bytes bytes;
};

// A record head of a data-like or file type announcing length bytes, with no value.
inline Record LenHead(unsigned char type, unsigned char id, uint32_t length) {
    Bytes b{type, id};
    PutLE32(b, length);
    return {b};
}
// A data-like or file record: type, id, little-endian length, the bytes.
inline Record LenRec(unsigned char type, unsigned char id, const Bytes& value) {
    Record r = LenHead(type, id, static_cast<uint32_t>(value.size()));
    Append(r.bytes, value);
    return r;
}

// ---- streaming out ----------------------------------------------------------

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

// ---- files ------------------------------------------------------------------

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory under the system's temporary directory (under Wine, the
// one TMP names), removed with all it holds at the end of the scope.
class ScratchDir {
public:
    ScratchDir() {
        namespace fs = std::filesystem;
        std::random_device rd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path p = fs::temp_directory_path() / ("zelk-test-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(p, ec)) {
                path_ = p.string();
                return;
            }
        }
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // False when no directory could be made; Path() is then empty.
    bool ok() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    // The full name of name inside.
    std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
    // Writes a file of that name holding bytes; returns its full name.
    std::string Write(const std::string& name, const Bytes& bytes) const {
        std::string p = File(name);
        WriteFile(p, bytes);
        return p;
    }
    // Regular files directly inside, by full name.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) {
            if (e.is_regular_file()) out.push_back(e.path().string());
        }
        return out;
    }

private:
    std::string path_;
};

}  // namespace zelk_test

#endif  // ZELK_TESTS_FIXTURES_H
