/*
 * Keeps one line on standard error up to date while a transfer runs, and formats its text. Add
 * counts bytes and, at a limited rate, asks TakeTerminal whether this process may draw before Show
 * repaints the line; Done writes the final count and gives the terminal up. shown_ links them:
 * Clear and Done touch the screen only while it is set.
 */
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace zelktool {

namespace {

std::string Duration(double seconds) {
    // Rounded up, so unfinished work never shows "0 s"; 59.2 becomes 60 and prints as "1:00".
    auto s = static_cast<uint64_t>(std::ceil(seconds));
    char text[32];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(s));
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    }
    return text;
}

}  // namespace

double MonotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string ByteCount(uint64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + " B";
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double v = static_cast<double>(bytes) / 1000;
    size_t u = 0;
    // 999.95 and up would print as 1000.0 of the smaller unit.
    while (v >= 999.95 && u + 1 < sizeof units / sizeof units[0]) {
        // 999,950 bytes is 999.95 kB and becomes "1.0 MB", while 999,949 stays "999.9 kB". The
        // last unit has no successor and keeps growing.
        v /= 1000;
        ++u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
    return text;
}

std::string ProgressText(const char* label, uint64_t bytes, uint64_t total, double seconds) {
    std::string s = std::string(label) + ": " + ByteCount(bytes);
    // A count past the total is treated as unknown, which also keeps total - bytes below from
    // wrapping.
    bool known = total > 0 && bytes <= total;
    if (known) {
        // Rounded down, so that 100% means done.
        auto percent = static_cast<unsigned>(static_cast<double>(bytes) * 100 / static_cast<double>(total));
        s += " of " + ByteCount(total) + " (" + std::to_string(percent) + "%)";
    }
    if (seconds > 0) {
        // The average since the start, not the current speed: 37.7 MB left at 10.5 MB/s gives 3.6,
        // shown as "4 s".
        double rate = static_cast<double>(bytes) / seconds;
        s += ", " + ByteCount(static_cast<uint64_t>(rate)) + "/s";
        if (known && bytes < total && rate > 0)
            s += ", " + Duration(static_cast<double>(total - bytes) / rate) + " left";
    }
    return s;
}

Progress::Progress(const char* label, bool enabled)
    : label_(label), enabled_(enabled && ::isatty(2)), start_(MonotonicSeconds()) {}

Progress::~Progress() {
    Done();
    ReleaseTerminal();
}

bool Progress::TakeTerminal() {
    // A job in the background keeps quiet: the foreground one has the line.
    if (::tcgetpgrp(2) != ::getpgrp()) return false;
    if (lockFd_ >= 0) return true;
    // The lock is on the terminal device itself, so every process writing
    // to this terminal sees it, whichever way it opened it.
    const char* name = ::ttyname(2);
    // With no name or no descriptor there is nothing to lock, so the line is drawn without taking
    // turns.
    if (name == nullptr) return true;
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the terminal locked.
    int fd = ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd_ = fd;
    return true;
}

void Progress::ReleaseTerminal() {
    if (lockFd_ < 0) return;
    ::close(lockFd_);   // closing drops the lock
    // Makes a second release harmless, as when the destructor follows Done.
    lockFd_ = -1;
}

void Progress::Add(uint64_t bytes) {
    bytes_ += bytes;
    if (!enabled_) return;
    double now = MonotonicSeconds();
    // Short transfers show nothing; long ones an update five times a second.
    if (now - start_ < 0.5 || now - last_ < 0.2) return;
    // Set before the terminal is asked for, so a refused attempt also waits 0.2 s before the next.
    last_ = now;
    if (!TakeTerminal()) {
        // The line may now belong to another process, so Clear and Done must not wipe it.
        shown_ = false;
        return;
    }
    Show(now);
}

void Progress::Show(double now) {
    std::string text = ProgressText(label_, bytes_, total_, now - start_);
    // Erasing to the end of the line keeps a shorter text from leaving the old one's tail.
    std::fprintf(stderr, "\r\x1b[K%s", text.c_str());
    shown_ = true;
}

void Progress::Clear() {
    if (shown_) std::fprintf(stderr, "\r\x1b[K");
    shown_ = false;
}

void Progress::Done() {
    // A transfer too short to have drawn a line ends without printing one.
    if (shown_) {
        Show(MonotonicSeconds());
        std::fprintf(stderr, "\n");
    }
    shown_ = false;
    ReleaseTerminal();
}

}  // namespace zelktool
