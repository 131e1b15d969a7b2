// The progress line a long transfer shows on standard error.
#ifndef ZELK_TOOL_PROGRESS_H
#define ZELK_TOOL_PROGRESS_H

#include <cstdint>

namespace zelktool {

// A progress line on stderr (when it is a terminal and not quiet).
class Progress {
public:
    Progress(const char* label, bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void Add(uint64_t bytes);
    void Clear();   // takes the line away, before other output to the terminal
    void Done();    // the final count, and a new line

private:
    void Show(double now);
    const char* label_;
    bool enabled_;
    bool shown_ = false;
    uint64_t bytes_ = 0;
    double start_;
    double last_ = 0;
};

}  // namespace zelktool

#endif
