// The progress line a long transfer shows on standard error.
#ifndef ZELK_TOOL_PROGRESS_H
#define ZELK_TOOL_PROGRESS_H

#include <cstdint>
#include <string>

namespace zelktool {

// A progress line on stderr, shown when stderr is a terminal, the process is
// in its foreground, and no other process is showing a line on the same
// terminal: a listener and a sender started from one shell take turns
// instead of writing over each other.
class Progress {
public:
    Progress(const char* label, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The bytes the whole transfer will count, when known (0: unknown).
    void SetTotal(uint64_t total) { total_ = total; }
    void Add(uint64_t bytes);
    void Clear();   // takes the line away, before other output to the terminal
    void Done();    // the final count, and a new line

private:
    void Show(double now);
    bool TakeTerminal();
    void ReleaseTerminal();

    const char* label_;
    bool enabled_;
    bool shown_ = false;
    uint64_t bytes_ = 0;
    uint64_t total_ = 0;
    double start_;
    double last_ = 0;
    int lockFd_ = -1;    // the terminal, locked while the line is ours
};

// The text of the line: bytes so far, and with a known total the share done;
// the rate, and the time left when it can be estimated.
//   "received: 12.3 MB of 50.0 MB (24%), 10.5 MB/s, 4 s left"
std::string ProgressText(const char* label, uint64_t bytes, uint64_t total, double seconds);

// 999 B, 1.0 kB, 12.3 MB, 4.0 GB (powers of 1000).
std::string ByteCount(uint64_t bytes);

// Seconds on a monotonic clock.
double MonotonicSeconds();

}  // namespace zelktool

#endif
