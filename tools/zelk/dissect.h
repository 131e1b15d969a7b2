// The dissection that `zelk inspect` prints: each header field and record of
// every message with its byte offset, raw bytes and meaning.
#ifndef ZELK_TOOL_DISSECT_H
#define ZELK_TOOL_DISSECT_H

#include <cstdio>
#include <optional>

#include "receiver.h"
#include "wire_walker.h"

namespace zelktool {

class Inspector {
public:
    Inspector(const std::optional<Key>& key, FILE* out) : key_(key), out_(out) {}
    // Throws InputError when a message is refused (after printing what was
    // read of it).
    void Feed(const uint8_t* data, size_t n);
    void Finish();

private:
    void PrintMessage();
    void PrintRecords(const std::vector<WireRecord>& records, const char* prefix);
    void Line(const std::string& offset, const uint8_t* bytes, size_t n, size_t total, const std::string& meaning);

    std::optional<Key> key_;
    FILE* out_;
    WireWalker walker_{InspectPolicy()};
    bool inMessage_ = false;
    uint64_t offset_ = 0;
    size_t number_ = 0;
    Bytes enciphered_;   // the whole of an enciphered message, for deciphering

    static CapturePolicy InspectPolicy() {
        CapturePolicy p;
        p.data = 32;
        p.str = 4096;
        p.file = 32;
        return p;
    }
};

}  // namespace zelktool

#endif
