// The tool's own reading of the wire layout, independent of the library:
// it walks a message byte by byte as it arrives, noting where each header
// field and record lies. inspect shows what it finds; decode uses it to learn
// the order and ids of the records (the library looks parameters up by id
// only) and the exact bytes of string and VARIANT values.
#ifndef ZELK_TOOL_WIRE_WALKER_H
#define ZELK_TOOL_WIRE_WALKER_H

#include <ZelkParser.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZelkTypes.h"
#include "util.h"

namespace zelktool {

constexpr size_t kHeaderSize = MESSAGE_HEADER_SIZE;

const char* TypeName(uint8_t type);          // "byte", ..., nullptr for no type
int TypeFromName(const std::string& name);   // -1 when unknown
bool IsDataLike(uint8_t type);               // data, variant, guid, str
bool IsKnownType(uint8_t type);

struct WireHeader {
    uint8_t raw[kHeaderSize] = {};
    uint16_t cmd = 0;
    uint16_t seq = 0;
    uint8_t encrypt = 0;
    uint8_t count = 0;
    uint32_t bodyLen = 0;
};

struct WireRecord {
    uint64_t offset = 0;      // of the record's first byte, from the walker's origin
    uint8_t type = 0;
    uint8_t id = 0;
    uint32_t length = 0;      // value bytes on the wire (1, 2, 4, or the length field)
    Bytes head;               // the 2- or 6-byte head
    Bytes value;              // the value bytes kept (all of them, or a prefix)
    uint64_t scalar = 0;      // the value of a byte, word or dword record
};

// Which value bytes to keep, per type (the rest are only counted).
struct CapturePolicy {
    size_t data = 0;
    size_t str = SIZE_MAX;
    size_t variant = SIZE_MAX;
    size_t guid = SIZE_MAX;
    size_t file = 0;
    size_t For(uint8_t type) const;
};

class WireWalker {
public:
    enum class State { Header, RecordHead, Value, CipherBody, Done, Error };

    explicit WireWalker(CapturePolicy policy = {}) : policy_(policy) {}

    // Starts a message; origin is the stream offset of its first byte (used
    // in the offsets of records and errors).
    void Start(uint64_t origin);
    // Starts on a plain body of count records without a header (a deciphered
    // body); offsets count from the body's first byte.
    void StartBody(uint8_t count);

    // Takes bytes of the message; returns how many it used (fewer than n once
    // the message ends or fails).
    size_t Feed(const uint8_t* p, size_t n);

    State state() const { return state_; }
    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Error; }
    bool started() const { return pos_ > 0; }   // bytes of the message taken
    const std::string& error() const { return error_; }
    uint64_t errorOffset() const { return errorOffset_; }
    uint64_t origin() const { return origin_; }
    uint64_t position() const { return origin_ + pos_; }
    const WireHeader& header() const { return header_; }
    const std::vector<WireRecord>& records() const { return records_; }
    // The record being read: its head is complete when state() is Value.
    const WireRecord& current() const { return cur_; }
    // A description of where the walker waits, for a stream that ends early.
    std::string Waiting() const;

private:
    void Fail(uint64_t at, const std::string& why);
    void HeaderComplete();
    void RecordComplete();

    CapturePolicy policy_;
    State state_ = State::Header;
    uint64_t origin_ = 0;
    uint64_t pos_ = 0;
    WireHeader header_;
    size_t headerHave_ = 0;
    uint8_t expected_ = 0;
    std::vector<WireRecord> records_;
    WireRecord cur_;
    uint8_t headBuf_[6] = {};
    size_t headHave_ = 0;
    uint64_t valueDone_ = 0;
    uint64_t cipherLeft_ = 0;
    std::string error_;
    uint64_t errorOffset_ = 0;
};

}  // namespace zelktool

#endif
