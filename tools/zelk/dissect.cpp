/*
 * Turns a byte stream, handed over in pieces of any size, into a printed listing of its messages.
 * Feed drives a WireWalker through one message at a time and calls PrintMessage when the walker is
 * done, while the header and records still belong to that message. The records of an enciphered
 * body need the library, so Feed also keeps the raw bytes and PrintMessage has them deciphered
 * before PrintRecords lists them. Finish belongs after the last Feed, since a message cut short by
 * the end of the input is noticed only there.
 */
#include "dissect.h"

#include <cstring>

#include "handles.h"
#include "message_json.h"

namespace zelktool {

namespace {

// Sixteen bytes in spaced hex take 16 * 2 + 15 = 47 characters, which fits the 49-character column
// that Line prints.
constexpr size_t kShownBytes = 16;

// digits is a minimum width, not a limit: 42 with 2 digits gives 0x2A, and a larger value is never
// cut. The longest result, 18 characters and the terminator, fits the buffer.
std::string Hex0x(uint64_t v, int digits) {
    char s[24];
    std::snprintf(s, sizeof s, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return s;
}

// Quotes the first n bytes; n must not exceed b.size(). Bytes outside printable ASCII become
// escapes, so 68 69 0a reads "hi\x0a" and received text cannot send control characters to the
// terminal.
std::string Quoted(const Bytes& b, size_t n) {
    std::string s = "\"";
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = b[i];
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            char e[8];
            std::snprintf(e, sizeof e, "\\x%02x", c);
            s += e;
        }
    }
    return s + "\"";
}

// r.length is the length given on the wire, while r.value may hold fewer bytes when only part was
// captured. Counts are therefore taken from length, and bytes are read only within value. An
// unknown type code yields an empty meaning.
std::string RecordMeaning(const WireRecord& r) {
    zelk::ParamType type{};
    if (!zelk::ParamTypeFromCode(r.type, &type)) return "";
    switch (type) {
        case zelk::ParamType::Byte: return "value " + Hex0x(r.scalar, 2) + " (" + std::to_string(r.scalar) + ")";
        case zelk::ParamType::Word:
            return "value " + Hex0x(r.scalar, 4) + " (" + std::to_string(r.scalar) + "), big-endian";
        case zelk::ParamType::DWord:
            return "value " + Hex0x(r.scalar, 8) + " (" + std::to_string(r.scalar) + "), big-endian";
        case zelk::ParamType::Data: return std::to_string(r.length) + " data bytes";
        case zelk::ParamType::Variant: return DescribeVariantBlob(r.value);
        case zelk::ParamType::Guid:
            // Both sizes are tested because GuidToText receives a bare pointer and cannot check
            // that 16 bytes stand behind it.
            if (r.length == 16 && r.value.size() == 16) return "GUID " + GuidToText(r.value.data());
            return std::to_string(r.length) + " bytes (a GUID has 16)";
        case zelk::ParamType::Str: {
            size_t n = r.value.size();
            bool complete = n == r.length;
            // The last captured byte is the string's last byte only if the capture is complete.
            // For 68 69 00 with length 3, n drops to 2 and the text reads "hi" and its terminating
            // zero.
            bool terminated = complete && n > 0 && r.value[n - 1] == 0;
            if (terminated) --n;
            std::string s = "string " + Quoted(r.value, n);
            if (!complete) return s + "... (" + std::to_string(r.length) + " bytes)";
            // The terminator is already out of n here, so a hit is a zero in the middle of the
            // string.
            if (n > 0 && std::memchr(r.value.data(), 0, n) != nullptr) s += ", with a zero byte inside";
            return s + (terminated ? " and its terminating zero" : ", no terminating zero");
        }
        case zelk::ParamType::File: return std::to_string(r.length) + " bytes of file contents";
    }
    return "";
}

}  // namespace

// n is how many bytes are at hand and total how many the field has on the wire. With n = 32 and
// total = 1000, sixteen bytes are shown, followed by "... (1000 bytes)". A null pointer is passed
// only together with n = 0.
void Inspector::Line(const std::string& offset, const uint8_t* bytes, size_t n, size_t total,
                     const std::string& meaning) {
    std::string hex = ToHex(bytes, std::min(n, kShownBytes), true);
    if (total > std::min(n, kShownBytes)) hex += " ... (" + std::to_string(total) + " bytes)";
    std::fprintf(out_, "  %-10s %-49s %s\n", offset.c_str(), hex.c_str(), meaning.c_str());
}

// Prints one line for a record's head and one for its value, whose offset is the record's offset
// plus the head's size: a head of 6 bytes at 24 puts the value at 30. The prefix marks offsets
// that count from the deciphered body instead of the stream.
void Inspector::PrintRecords(const std::vector<WireRecord>& records, const char* prefix) {
    for (size_t i = 0; i < records.size(); ++i) {
        const WireRecord& r = records[i];
        std::string head = "record " + std::to_string(i + 1) + ": " + TypeName(r.type) + " (type " +
                           std::to_string(r.type) + "), id " + std::to_string(r.id);
        if (!zelk::IsScalarCode(r.type)) head += ", length " + std::to_string(r.length) + " little-endian";
        Line(prefix + std::to_string(r.offset), r.head.data(), r.head.size(), r.head.size(), head);
        if (r.length == 0) {
            Line(prefix + std::to_string(r.offset + r.head.size()), nullptr, 0, 0,
                 zelk::IsFileCode(r.type) ? "(no contents: no file)" : "(no value bytes)");
            continue;
        }
        Line(prefix + std::to_string(r.offset + r.head.size()), r.value.data(), r.value.size(), r.length,
             RecordMeaning(r));
    }
}

void Inspector::PrintMessage() {
    const WireHeader& h = walker_.header();
    uint64_t start = walker_.origin();
    uint64_t size = walker_.position() - start;
    // Counted only when a message is complete, which is why Feed names a refused one as number_ +
    // 1.
    ++number_;
    std::fprintf(out_, "message %zu at byte %llu, %llu bytes\n", number_, static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(size));
    auto at = [&](uint64_t k) { return std::to_string(start + k); };
    Line(at(0), h.raw, 1, 1, "start byte");
    Line(at(1), h.raw + 1, 2, 2, "command code " + Hex0x(h.cmd, 4) + " (" + std::to_string(h.cmd) + "), little-endian");
    Line(at(3), h.raw + 3, 2, 2, "sequence number " + std::to_string(h.seq) + ", little-endian");
    Line(at(5), h.raw + 5, 1, 1,
         "encrypt flag " + std::to_string(h.encrypt) + (h.encrypt ? ": enciphered body" : ": plain body"));
    Line(at(6), h.raw + 6, 1, 1, "parameter count " + std::to_string(h.count));
    Line(at(7), h.raw + 7, 4, 4, "body length " + std::to_string(h.bodyLen) + ", little-endian");
    // Either field being zero means there are no records to list, so a count without a body is
    // pointed out instead of being treated as an error.
    if (h.count == 0 || h.bodyLen == 0) {
        std::fprintf(out_, "  (header only: no body follows%s)\n",
                     h.count != 0 ? "; the count is not matched by any record" : "");
        return;
    }
    if (h.encrypt == 0) {
        PrintRecords(walker_.records(), "");
        return;
    }
    // enciphered_ begins with the message's header, which the lines above have already shown, so
    // the block starts kHeaderSize further on.
    Line(at(11), enciphered_.data() + kHeaderSize, enciphered_.size() - kHeaderSize, h.bodyLen,
         "enciphered block");
    if (!key_) {
        std::fprintf(out_, "  (give the key to see its records: --key-file, ZELK_KEY or --key)\n");
        return;
    }
    ParserPtr p(AllocParser());
    if (!p) throw std::runtime_error("out of memory");
    p->SetKey(key_->data());
    int used = 0;
    // The library gets the whole message, header included, in one call. Anything but STEP_DONE, or
    // records that cannot be read back, counts as a failed decipherment.
    int step = p->StreamInEx(enciphered_.data(), static_cast<int>(enciphered_.size()), &used);
    std::vector<WireRecord> records;
    bool ok = step == STEP_DONE && PlainRecords(p.get(), records, InspectPolicy());
    if (!ok) {
        // The reason is worked out only after the failure: a length of 20 is blamed on the length,
        // as 20 % 8 is 4, while 24 passes both tests and leaves the key or the body.
        std::string why = h.bodyLen % 8 != 0 || h.bodyLen < 16
                              ? "its length must be a multiple of 8 and at least 16"
                              : "wrong key, or a damaged body";
        throw InputError("the enciphered body could not be deciphered: " + why, start + kHeaderSize);
    }
    std::fprintf(out_, "  deciphered body, %u records (offsets from the body's first byte):\n", h.count);
    PrintRecords(records, "body+");
}

// A call may carry part of a message or several of them; the walker and the members hold the state
// between calls. If two 33-byte messages come in one call, the second round starts the walker at
// stream byte 33.
void Inspector::Feed(const uint8_t* data, size_t n) {
    size_t pos = 0;
    while (pos < n) {
        if (!inMessage_) {
            walker_.Start(offset_);
            enciphered_.clear();
            inMessage_ = true;
        }
        // Bytes are also kept while the header is unfinished, because the encrypt flag sits at
        // byte 5 and a piece may end before it. Without that, the start of an enciphered message
        // would be lost.
        size_t used = walker_.Feed(data + pos, n - pos);
        // An enciphered message is kept whole (at most 11 + 1024000 bytes)
        // so that the library can decipher it.
        if (walker_.header().encrypt != 0 || walker_.state() == WireWalker::State::Header)
            enciphered_.insert(enciphered_.end(), data + pos, data + pos + used);
        pos += used;
        offset_ += used;
        if (walker_.failed()) {
            std::fprintf(out_, "message %zu at byte %llu: refused\n", number_ + 1,
                         static_cast<unsigned long long>(walker_.origin()));
            throw InputError(walker_.error(), walker_.errorOffset());
        }
        if (walker_.done()) {
            PrintMessage();
            inMessage_ = false;
        }
    }
}

// Does nothing when the input ended between two messages. Otherwise the error carries the offset
// where the stream stopped.
void Inspector::Finish() {
    if (inMessage_ && walker_.started())
        throw InputError("the stream ends " + walker_.Waiting() + " of the message that starts at byte " +
                             std::to_string(walker_.origin()),
                         offset_);
}

}  // namespace zelktool
