/*
 * Reads a message as a state machine fed with pieces of any size: the header, then either an
 * enciphered block that is only counted or a run of typed records. Start or StartBody must set the
 * beginning; after that Feed keeps its partial progress in members, so one call may stop inside a
 * field and the next goes on from there. HeaderComplete picks the path, and RecordComplete files
 * each finished record and decides whether another follows. Once the state is Done or Error, Feed
 * takes nothing more until a new start.
 */
#include "wire_walker.h"

#include <algorithm>
#include <cstring>

namespace zelktool {

namespace {
// Gives two digits even for small values: 10 becomes "0x0A".
std::string HexByte(uint8_t b) {
    static const char* d = "0123456789ABCDEF";
    return std::string("0x") + d[b >> 4] + d[b & 15];
}
}  // namespace

const char* TypeName(uint8_t type) { return zelk::TypeNameOf(type); }

// The result is an int so that -1 lies outside the range of the one-byte type codes.
int TypeFromName(const std::string& name) {
    for (zelk::ParamType t : zelk::kParamTypes)
        if (name == zelk::Describe(t).name) return zelk::CodeOf(t);
    return -1;
}

bool IsDataLike(uint8_t type) { return zelk::IsDataLikeCode(type); }
bool IsKnownType(uint8_t type) { return zelk::ParamTypeFromCode(type); }

size_t CapturePolicy::For(uint8_t type) const {
    zelk::ParamType t{};
    // A code that is no known type gets no limit.
    if (!zelk::ParamTypeFromCode(type, &t)) return SIZE_MAX;
    switch (t) {
        case zelk::ParamType::Byte:
        case zelk::ParamType::Word:
        // Scalars are kept whole whatever the policy says, because Feed computes the record's
        // scalar from the kept bytes.
        case zelk::ParamType::DWord: return SIZE_MAX;
        case zelk::ParamType::Data: return data;
        case zelk::ParamType::Variant: return variant;
        case zelk::ParamType::Guid: return guid;
        case zelk::ParamType::Str: return str;
        case zelk::ParamType::File: return file;
    }
    return SIZE_MAX;
}

void WireWalker::Start(uint64_t origin) {
    state_ = State::Header;
    origin_ = origin;
    pos_ = 0;
    header_ = WireHeader{};
    headerHave_ = 0;
    records_.clear();
    headHave_ = 0;
    error_.clear();
}

void WireWalker::StartBody(uint8_t count) {
    Start(0);
    header_.count = count;
    // No header will arrive to set the count, so it is set here. With 0 records the walker is done
    // before any byte is fed.
    expected_ = count;
    state_ = count == 0 ? State::Done : State::RecordHead;
}

// Records finished before the failure stay available. errorOffset_ has meaning only while the
// state is Error.
void WireWalker::Fail(uint64_t at, const std::string& why) {
    state_ = State::Error;
    errorOffset_ = at;
    error_ = why;
}

void WireWalker::HeaderComplete() {
    const uint8_t* h = header_.raw;
    // Header numbers are little-endian, unlike the values of scalar records. Byte 0 was already
    // checked in Feed.
    header_.cmd = Le16(h + 1);
    header_.seq = Le16(h + 3);
    header_.encrypt = h[5];
    header_.count = h[6];
    header_.bodyLen = Le32(h + 7);
    expected_ = header_.count;
    if (header_.count > MAX_PARAMS) {
        // Byte 6 of the header is the count, so the error points at that very byte.
        Fail(origin_ + 6, "parameter count " + std::to_string(header_.count) + " is above " +
                              std::to_string(MAX_PARAMS));
        return;
    }
    // Either zero means there are no records to read: a header with count 3 and bodyLen 0 ends
    // here with an empty list.
    if (header_.count == 0 || header_.bodyLen == 0) {
        state_ = State::Done;
        return;
    }
    if (header_.encrypt != 0) {
        if (header_.bodyLen > MAX_BODY_LEN) {
            Fail(origin_ + 7, "enciphered body length " + std::to_string(header_.bodyLen) +
                                  " is above " + std::to_string(MAX_BODY_LEN));
            return;
        }
        cipherLeft_ = header_.bodyLen;
        state_ = State::CipherBody;
        return;
    }
    // A plain body ends when the number of records is reached, not by bodyLen.
    state_ = State::RecordHead;
}

void WireWalker::RecordComplete() {
    records_.push_back(std::move(cur_));
    // Feed appends to cur_.value, so the next record must start from an empty one; a moved-from
    // object does not promise that.
    cur_ = WireRecord{};
    state_ = records_.size() == expected_ ? State::Done : State::RecordHead;
}

// Each pass of the loop uses at least one byte or returns, so it cannot hang on any input.
size_t WireWalker::Feed(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        switch (state_) {
            case State::Header: {
                // Waits for the 11 header bytes; the first must be the start byte.
                if (headerHave_ == 0 && p[i] != 0x02) {
                    Fail(origin_ + pos_, "start byte is " + HexByte(p[i]) + ", not 0x02");
                    return i;
                }
                // If 4 header bytes came earlier and 20 are at hand, this takes 7 and leaves 13
                // for the body.
                size_t take = std::min(n - i, kHeaderSize - headerHave_);
                std::memcpy(header_.raw + headerHave_, p + i, take);
                headerHave_ += take;
                i += take;
                pos_ += take;
                if (headerHave_ == kHeaderSize) HeaderComplete();
                break;
            }
            case State::CipherBody: {
                // Counts the enciphered block; its contents are the cipher's.
                size_t take = static_cast<size_t>(std::min<uint64_t>(n - i, cipherLeft_));
                cipherLeft_ -= take;
                i += take;
                pos_ += take;
                if (cipherLeft_ == 0) state_ = State::Done;
                break;
            }
            case State::RecordHead: {
                // Waits for 2 head bytes, or 6 for the types with a length;
                // the type code is judged as soon as it arrives.
                if (headHave_ == 0) cur_.offset = origin_ + pos_;
                headBuf_[headHave_++] = p[i++];
                ++pos_;
                if (headHave_ == 1 && !IsKnownType(headBuf_[0])) {
                    Fail(cur_.offset, "record " + std::to_string(records_.size() + 1) + ": type code " +
                                          HexByte(headBuf_[0]) + " is not a parameter type");
                    return i;
                }
                // The size of the head depends on the type, which is why an unknown code has to be
                // refused first.
                if (headHave_ < (zelk::IsScalarCode(headBuf_[0]) ? 2u : 6u)) break;
                cur_.type = headBuf_[0];
                cur_.id = headBuf_[1];
                cur_.head.assign(headBuf_, headBuf_ + headHave_);
                headHave_ = 0;
                valueDone_ = 0;
                const bool scalar = zelk::IsScalarCode(cur_.type);
                if (scalar) {
                    cur_.length = zelk::ScalarSizeOf(cur_.type);
                } else {
                    cur_.length = Le32(headBuf_ + 2);
                    if (IsDataLike(cur_.type) && cur_.length > MAX_BODY_LEN) {
                        // The length field starts 2 bytes into the record, and the error points
                        // there.
                        Fail(cur_.offset + 2, "record " + std::to_string(records_.size() + 1) + " (" +
                                                  TypeName(cur_.type) + ", id " + std::to_string(cur_.id) +
                                                  "): length " + std::to_string(cur_.length) +
                                                  " is above " + std::to_string(MAX_BODY_LEN));
                        return i;
                    }
                }
                // An empty value must be finished here. The Value state acts only when a byte
                // arrives, so an empty last record would leave the message waiting for ever.
                if (!scalar && cur_.length == 0)
                    RecordComplete();
                else
                    state_ = State::Value;
                break;
            }
            case State::Value: {
                // Waits for the record's value bytes, keeping as many as the
                // policy asks.
                uint64_t left = cur_.length - valueDone_;
                size_t take = static_cast<size_t>(std::min<uint64_t>(n - i, left));
                size_t keep = policy_.For(cur_.type);
                // With a limit of 16 and two pieces of 10 bytes, the first adds 10 and the second
                // 6. valueDone_ counts all 20, so the end of the record does not depend on what is
                // kept.
                if (cur_.value.size() < keep) {
                    size_t k = std::min(take, keep - cur_.value.size());
                    cur_.value.insert(cur_.value.end(), p + i, p + i + k);
                }
                i += take;
                pos_ += take;
                valueDone_ += take;
                if (valueDone_ == cur_.length) {
                    if (zelk::IsScalarCode(cur_.type)) {
                        cur_.scalar = 0;  // big-endian, in the type's size
                        // The bytes 12 34 of a word give 0x1234.
                        for (uint8_t b : cur_.value) cur_.scalar = (cur_.scalar << 8) | b;
                    }
                    RecordComplete();
                }
                break;
            }
            case State::Done:
            case State::Error:
                return i;
        }
        // Bytes after the end stay unused: when a buffer holds two messages, the result tells
        // where the second begins.
        if (state_ == State::Done || state_ == State::Error) return i;
    }
    return i;
}

std::string WireWalker::Waiting() const {
    switch (state_) {
        case State::Header:
            return "inside the header (" + std::to_string(headerHave_) + " of 11 bytes)";
        case State::CipherBody:
            return "inside the enciphered body (" + std::to_string(header_.bodyLen - cipherLeft_) + " of " +
                   std::to_string(header_.bodyLen) + " bytes)";
        case State::RecordHead:
            // Counts from 1 and names the record in progress, so with two finished records it says
            // 3.
            return "at the head of record " + std::to_string(records_.size() + 1) + " of " +
                   std::to_string(expected_);
        case State::Value:
            return "inside the value of record " + std::to_string(records_.size() + 1) + " (" +
                   std::to_string(valueDone_) + " of " + std::to_string(cur_.length) + " bytes)";
        default:
            return "";
    }
}

}  // namespace zelktool
