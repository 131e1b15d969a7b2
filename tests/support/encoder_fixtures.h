// Helpers for the encoder tests: byte strings written as hex, temporary
// directories with files in them, and a loop that pulls every piece of a
// message out of StreamOut.
#ifndef ZELK_TESTS_ENCODER_FIXTURES_H
#define ZELK_TESTS_ENCODER_FIXTURES_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <ZelkParser.h>

namespace encoder_fixtures {

using Bytes = std::vector<unsigned char>;

// "02 05 00" -> {0x02, 0x05, 0x00}; blanks are ignored.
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

// n bytes that differ from piece to piece, so that a misplaced run shows.
inline Bytes Pattern(std::size_t n, unsigned seed = 1) {
    Bytes out(n);
    std::minstd_rand gen(seed);
    for (auto& b : out) b = static_cast<unsigned char>(gen() >> 7);
    return out;
}

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir() {
        namespace fs = std::filesystem;
        std::random_device rd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path p = fs::temp_directory_path() / ("zelk-enc-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(p, ec)) {
                path_ = p;
                return;
            }
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // Writes a file of that name holding bytes; returns its path.
    std::string Write(const std::string& name, const Bytes& bytes) const {
        std::string p = File(name);
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

private:
    std::filesystem::path path_;
};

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

// Reference layouts, written field by field.
inline Bytes Header(uint16_t cmd, uint16_t seq, uint8_t encrypt, uint8_t count, uint32_t bodyLen) {
    return {0x02,
            static_cast<unsigned char>(cmd),
            static_cast<unsigned char>(cmd >> 8),
            static_cast<unsigned char>(seq),
            static_cast<unsigned char>(seq >> 8),
            encrypt,
            count,
            static_cast<unsigned char>(bodyLen),
            static_cast<unsigned char>(bodyLen >> 8),
            static_cast<unsigned char>(bodyLen >> 16),
            static_cast<unsigned char>(bodyLen >> 24)};
}

// A data-like or file record: type, id, little-endian length, the bytes.
inline Bytes LengthRecord(uint8_t type, uint8_t id, const Bytes& value) {
    auto n = static_cast<uint32_t>(value.size());
    Bytes out;
    out.reserve(6 + value.size());
    for (unsigned char b : {type, id, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                            static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)}) {
        out.push_back(b);
    }
    Append(out, value);
    return out;
}

}  // namespace encoder_fixtures

#endif  // ZELK_TESTS_ENCODER_FIXTURES_H
