// Owners for what the tool takes from the library and the system: a message
// object and a file descriptor, each given back exactly once, on every path.
#ifndef ZELK_TOOL_HANDLES_H
#define ZELK_TOOL_HANDLES_H

#include <ZelkParser.h>

#include <memory>
#include <new>
#include <unistd.h>
#include <utility>

namespace zelktool {

using ParserPtr = zelk::ParserPtr;

// A new message object; throws std::bad_alloc when the library has none.
inline ParserPtr NewParser() {
    ParserPtr p = zelk::MakeParser();
    if (!p) throw std::bad_alloc();
    return p;
}

// A descriptor closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(fd_, -1); }
    // Closes now and reports whether the close succeeded (a write error can
    // first show here).
    bool Close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

}  // namespace zelktool

#endif
