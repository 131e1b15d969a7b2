// Shared by the fuzz targets: reading choices out of the input, chunk plans,
// a scratch directory for received files, and a check that aborts so that
// the engine (or the replay) reports a broken property as a crash.
#ifndef ZELK_FUZZ_SUPPORT_H
#define ZELK_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace zelk_fuzz {

#define ZELK_FUZZ_CHECK(cond)                                                      \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, \
                         #cond);                                                   \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

// Takes bytes off the front of the input; past its end every read gives 0.
class Reader {
public:
    Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    std::size_t Left() const { return size_ - pos_; }
    const uint8_t* Here() const { return data_ + pos_; }
    void Skip(std::size_t n) { pos_ += n < Left() ? n : Left(); }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Chunk sizes from a seed: mostly small, sometimes around the stream
// buffer's size, sometimes large.
class ChunkPlan {
public:
    explicit ChunkPlan(uint32_t seed) : state_(seed | 1u) {
        static constexpr std::size_t kMax[] = {1, 2, 7, 64, 4095, 4097, 10000, 1u << 20};
        max_ = kMax[seed % 8];
    }
    std::size_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return 1 + state_ % max_;
    }

private:
    uint32_t state_;
    std::size_t max_;
};

inline void RemoveScratchDirectory();

// One directory per process for received files, under TMPDIR; emptied after
// every input so that the disk does not fill, removed at exit.
inline const std::string& ScratchDirectory() {
    // Never destroyed: the exit handler that removes it runs after static
    // destructors.
    static const std::string* path = new std::string([] {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = ".";
        std::random_device rd;
        for (;;) {
            fs::path p = base / ("zelk-fuzz-" + std::to_string(rd()));
            if (fs::create_directory(p, ec)) {
                std::atexit(RemoveScratchDirectory);
                return p.string();
            }
        }
    }());
    return *path;
}

inline void RemoveScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(ScratchDirectory(), ec);
}

inline void EmptyScratchDirectory() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ScratchDirectory(), ec)) {
        std::filesystem::remove_all(e.path(), ec);
    }
}

}  // namespace zelk_fuzz

#endif  // ZELK_FUZZ_SUPPORT_H
