#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace zelktool {

namespace {

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Progress::Progress(const char* label, bool enabled)
    : label_(label), enabled_(enabled && ::isatty(2)), start_(Now()) {}

Progress::~Progress() { Done(); }

void Progress::Add(uint64_t bytes) {
    bytes_ += bytes;
    if (!enabled_) return;
    double now = Now();
    // Short transfers show nothing; long ones an update five times a second.
    if (now - start_ < 0.5 || now - last_ < 0.2) return;
    last_ = now;
    Show(now);
}

void Progress::Show(double now) {
    double rate = static_cast<double>(bytes_) / std::max(now - start_, 1e-6) / 1e6;
    std::fprintf(stderr, "\r\x1b[K%s: %llu bytes, %.1f MB/s", label_, static_cast<unsigned long long>(bytes_), rate);
    shown_ = true;
}

void Progress::Clear() {
    if (shown_) std::fprintf(stderr, "\r\x1b[K");
    shown_ = false;
}

void Progress::Done() {
    if (shown_) {
        Show(Now());
        std::fprintf(stderr, "\n");
    }
    shown_ = false;
}

}  // namespace zelktool
