// The inbound decoder: rebuilds a message from chunks of any size.
//
// One state machine (CParserInternals::Decoder::Run), one switch over the
// step, one exit. The header is its first state. Every field (the header, a
// record head, a scalar value) is read where it lies: straight from the chunk
// when the chunk holds it whole, else gathered in a small stage block that
// keeps the field's first bytes until the next chunk brings the rest (the
// only bytes ever carried from one call to the next: fewer than 11). Value
// bytes always go straight from where they are (the chunk, or a deciphered
// body) to their block or file. A message whose bytes are all in the chunk
// therefore allocates nothing but its value blocks.
//
// What one StreamIn call takes is still bounded as if the bytes went through a
// 4096-byte stream buffer: at most 4096 less the bytes staged from earlier
// calls, and for an enciphered message no more than its end. That bound is
// what `used` reports, so every result is the one the buffered design gave;
// StreamInEx runs the same bounded calls back to back inside the library.
//
// An enciphered body is collected whole into a block of 11 + its length,
// deciphered into a second block and parsed from there.
//
// What a hostile peer cannot do: make us read or write outside a block (every
// length is checked against what is held before it is used), make one value
// block larger than MAX_BODY_LEN (+1 for the zero behind a string), make an
// enciphered message cost more than twice MAX_BODY_LEN, leave a partial file
// behind a failed message, or see bytes it did not send in a value of a
// failed message. It can make us allocate MAX_PARAMS value blocks of
// MAX_BODY_LEN each, since value blocks are allocated at full length when
// their record head arrives.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ZelkParser.h"
#include "cipher/cipher.h"
#include "codec/tempname.h"
#include "codec/wire.h"
#include "message/slots.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "runtime/pools.h"

namespace {

using Slot = CParser::tagParam;
using zelk::platform::FileHandle;
using zelk::message::FileLengthField;
using zelk::message::FileLengthOf;
using zelk::platform::kNoFile;
namespace wire = zelk::wire;

// Names tried for one received file before giving up when every one is taken.
constexpr int kNameAttempts = 100;

// What one StreamIn call may take of a plain message: a stream buffer's worth.
constexpr uint32_t kCallRoom = STREAM_BUFFER_SIZE;

// The stage block holds the first bytes of a field split between chunks; the
// largest field is the header.
constexpr uint32_t kStageSize = 16;
static_assert(kStageSize >= wire::kHeaderSize && kStageSize >= wire::kLengthHeadSize, "a field fits the stage");

// What the decoder asks of a type code, answered by one load (wire.h).
using wire::Kind;
using wire::KindOf;
static_assert(KindOf(PT_BYTE) == Kind::kScalar && KindOf(PT_STR) == Kind::kDataLike &&
                  KindOf(PT_FILE) == Kind::kFile && KindOf(0) == Kind::kNone,
              "the kinds follow the table of types");

// Length of the value of a data-like or file slot.
uint32_t ValueLength(const Slot& slot) {
    return KindOf(slot.Type) == Kind::kFile ? FileLengthOf(slot) : static_cast<uint32_t>(slot.Value);
}

// Creates a new file under a fresh name in directory (none when directory is
// null), writing the name into name (260 bytes). Another name is tried only
// when the one made is taken.
FileHandle CreateReceivedFile(const char* directory, char* name) {
    if (directory == nullptr) return kNoFile;
    const auto& files = zelk::platform::Files();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        if (MakeTempFileName(directory, name) == 0) return kNoFile;
        bool exists = false;
        FileHandle file = files.CreateExclusive(name, &exists);
        if (file != kNoFile) return file;
        if (!exists) return kNoFile;
    }
    return kNoFile;
}

// Copies a value's bytes. Transports that hand over one byte at a time are
// common enough for the single byte to skip the call.
inline void CopyBytes(unsigned char* dst, const unsigned char* src, uint32_t count) {
    if (count == 1) {
        *dst = *src;
    } else {
        std::memcpy(dst, src, count);
    }
}

// Moves count bytes (never more than the value lacks) of the slot's value from
// src into its block or file. False when the file write failed. A file is
// closed once its last byte is written.
bool TakeValueBytes(Slot& slot, ZELK_ULONG& done, const unsigned char* src, uint32_t count) {
    if (KindOf(slot.Type) == Kind::kFile) {
        const auto& files = zelk::platform::Files();
        if (!files.Write(slot.Value, src, count)) return false;
        done += count;
        if (done == FileLengthOf(slot)) {
            files.Close(slot.Value);
            slot.Value = kNoFile;
        }
        return true;
    }
    CopyBytes(slot.Data + done, src, count);
    done += count;
    return true;
}

// Where the machine reads: the chunk, or a deciphered body.
struct Source {
    const unsigned char* at;
    uint32_t left;
    uint32_t pos;  // offset of *at in the message, from its start byte
    void Skip(uint32_t n) {
        at += n;
        left -= n;
        pos += n;
    }
};

enum class Got { kField, kWait, kNoMemory, kShort };

}  // namespace

struct CParserInternals::Decoder {
    CParser& p;
    // The body being parsed was deciphered: it is all there is, so running
    // out of it inside a record fails the message instead of waiting.
    bool deciphered;
    // The call was refused at the header: it takes nothing.
    bool refused = false;
    // End of what this call may take from the chunk.
    const unsigned char* windowEnd = nullptr;

    // ---- the machine -------------------------------------------------------

    // Runs from src until the machine must wait for bytes, or the message
    // ends or fails; src then tells what was taken.
    int Run(Source& src) {
        Source in = src;  // kept in registers while the machine runs
        bool more = true;
        while (more) {
            more = false;
            switch (p.m_Step) {
            case STEP_IDLE: more = Header(in); break;
            case STEP_CIPHER: more = Cipher(in); break;
            case STEP_PARAM_HEAD:
            case STEP_PARAM_VALUE: more = Records(in); break;
            case STEP_DONE:
            case STEP_ERROR: break;
            }
        }
        src = in;
        return p.m_Step;
    }

    // Each state returns true when it moved to another state that can go on
    // with the bytes left, false when the machine stops: waiting for more
    // bytes, done, or failed.

    // The header: the first byte, then all 11 bytes, from the chunk or the
    // stage. Sets how much of the chunk this call may take.
    bool Header(Source& in) {
        if (p.m_BufferLen == 0) {
            if (in.at[0] != wire::kStartByte) return Refuse(ZELK_E_BAD_START, wire::kOffStart);
            ReleaseHeldMessage();
            p.m_Direction = zelk::message::kDirectionIn;
        }
        const unsigned char* header = nullptr;
        switch (Field(in, wire::kHeaderSize, header)) {
        case Got::kField: break;
        case Got::kWait: return false;
        case Got::kNoMemory:
        case Got::kShort: return Refuse(ZELK_E_NO_MEMORY, 0);
        }
        if (header[wire::kOffParamCount] > MAX_PARAMS) return Refuse(ZELK_E_BAD_COUNT, wire::kOffParamCount);
        p.m_Cmd = zelk::LoadLE16(header + wire::kOffCmd);
        p.m_Seq = zelk::LoadLE16(header + wire::kOffSeq);
        p.m_Encrypt = header[wire::kOffEncrypt];
        p.m_ParamCount = header[wire::kOffParamCount];
        p.m_BodyLen = zelk::LoadLE32(header + wire::kOffBodyLen);

        if (p.m_ParamCount == 0 || p.m_BodyLen == 0) {
            FieldDone(in, wire::kHeaderSize);
            p.m_Step = STEP_DONE;
            return false;
        }
        if (p.m_Encrypt != 0) {
            // The block holds the whole message, and collection stops at its end.
            if (p.m_BodyLen > MAX_BODY_LEN) return Refuse(ZELK_E_TOO_LONG, wire::kOffBodyLen);
            const uint32_t whole = wire::kHeaderSize + static_cast<uint32_t>(p.m_BodyLen);
            if (p.m_Buffer == nullptr || p.m_BufferSize < whole) {
                auto* block = static_cast<unsigned char*>(AllocMemory(whole));
                if (block == nullptr) return Refuse(ZELK_E_NO_MEMORY, wire::kHeaderSize);
                std::memcpy(block, header, wire::kHeaderSize);
                FreeMemory(p.m_Buffer);  // the header may lie in the stage: copied above
                p.m_Buffer = block;
            } else {
                std::memmove(p.m_Buffer, header, wire::kHeaderSize);
            }
            FieldDone(in, wire::kHeaderSize);
            p.m_BufferLen = wire::kHeaderSize;
            p.m_BufferSize = whole;
            in.left = std::min(in.left, static_cast<uint32_t>(p.m_BodyLen));
            p.m_Step = STEP_CIPHER;
        } else {
            // A call takes the header and the body up to a stream buffer's
            // worth from the first header byte it held.
            FieldDone(in, wire::kHeaderSize);
            in.left = std::min(in.left, kCallRoom - wire::kHeaderSize);
            p.m_Step = STEP_PARAM_HEAD;
        }
        windowEnd = in.at + in.left;
        return true;
    }

    // Collects the enciphered message; once whole, deciphers and parses it.
    bool Cipher(Source& in) {
        const uint32_t n = std::min(in.left, static_cast<uint32_t>(p.m_BufferSize - p.m_BufferLen));
        p.FillBuffer(const_cast<unsigned char*>(in.at), static_cast<int>(n));
        in.Skip(n);
        if (p.m_BufferLen < p.m_BufferSize) return false;

        const uint32_t header = wire::kHeaderSize;
        auto* plain = static_cast<unsigned char*>(AllocMemory(static_cast<uint32_t>(p.m_BufferSize)));
        if (plain == nullptr) return Fail(p, ZELK_E_NO_MEMORY, header);
        int32_t plainLength = static_cast<int32_t>(p.m_BufferSize - header);
        if (DecryptBody(p.m_Buffer + header, static_cast<int32_t>(p.m_BodyLen), p.m_Key, plain + header,
                        &plainLength) == 0) {
            FreeMemory(plain);
            return Fail(p, ZELK_E_BAD_CIPHER, header);
        }
        std::memset(plain, 0, header);
        FreeMemory(p.m_Buffer);
        p.m_Buffer = plain;
        p.m_BufferSize = header + static_cast<uint32_t>(plainLength);
        p.m_BufferLen = p.m_BufferSize;
        p.m_Offset = header;
        p.m_Step = STEP_PARAM_HEAD;
        deciphered = true;
        p.ParseBuffer();
        return false;
    }

    // Record after record, head then value, without going back through the
    // switch: until a record must wait for bytes, fails, or was the last.
    bool Records(Source& in) {
        while ((p.m_Step != STEP_PARAM_HEAD || Head(in)) && Value(in)) {
        }
        return false;
    }

    // A record head: type and id, and for data-like and file records the
    // 4-byte length. Refuses unknown types and over-long values; allocates
    // the value block or creates the file. The slot is empty until the head
    // is accepted, and is written only then.
    bool Head(Source& in) {
        const uint32_t start = in.pos - static_cast<uint32_t>(p.m_BufferLen);
        const unsigned char* at = nullptr;
        Got got = Field(in, wire::kScalarHeadSize, at);
        if (got != Got::kField) return Stop(got, start);
        const unsigned char type = at[0];
        const Kind kind = KindOf(type);
        if (kind == Kind::kNone) return Fail(p, ZELK_E_BAD_TYPE, start);
        Slot& slot = p.m_Params[p.m_ParamIndex];
        if (kind == Kind::kScalar) {
            slot.Type = type;
            slot.Id = at[1];
            FieldDone(in, wire::kScalarHeadSize);
            p.m_Step = STEP_PARAM_VALUE;
            return true;
        }
        got = Field(in, wire::kLengthHeadSize, at);
        if (got != Got::kField) return Stop(got, start);
        const uint32_t length = zelk::LoadLE32(at + 2);
        unsigned char* data = nullptr;
        char* name = nullptr;
        ZELK_ULONG value = length;
        if (kind == Kind::kDataLike) {
            if (length > MAX_BODY_LEN) return Fail(p, ZELK_E_TOO_LONG, start + 2);
            if (length > 0) {
                const bool isStr = type == PT_STR;
                data = static_cast<unsigned char*>(AllocMemory(isStr ? zelk::message::StrBlockSize(length) : length));
                if (data == nullptr) return Fail(p, ZELK_E_NO_MEMORY, start);
                if (isStr) data[length] = 0;
            }
        } else {
            data = FileLengthField(length);
            value = kNoFile;
            if (length > 0) {
                name = static_cast<char*>(AllocMemory(zelk::message::kNameBlockSize));
                if (name == nullptr) return Fail(p, ZELK_E_NO_MEMORY, start);
                value = CreateReceivedFile(TempPath(p), name);
                if (value == kNoFile) {
                    FreeMemory(name);
                    return Fail(p, ZELK_E_FILE_CREATE, start);
                }
            }
        }
        slot.Type = type;
        slot.Id = at[1];
        slot.Value = value;
        slot.Data = data;
        slot.FileName = name;
        p.m_ValueDone = 0;
        FieldDone(in, wire::kLengthHeadSize);
        p.m_Step = STEP_PARAM_VALUE;
        return true;
    }

    // A scalar value whole; a data-like value or file contents as much as is
    // there, up to what they lack.
    bool Value(Source& in) {
        Slot& slot = p.m_Params[p.m_ParamIndex];
        if (KindOf(slot.Type) == Kind::kScalar) {
            const uint32_t start = in.pos - static_cast<uint32_t>(p.m_BufferLen);
            const uint32_t size = wire::ScalarSize(slot.Type);
            const unsigned char* at = nullptr;
            const Got got = Field(in, size, at);
            if (got != Got::kField) return Stop(got, start);
            slot.Value = wire::LoadScalar(slot.Type, at);
            FieldDone(in, size);
        } else {
            const uint32_t lacking = ValueLength(slot) - static_cast<uint32_t>(p.m_ValueDone);
            if (lacking > 0) {
                const uint32_t valueStart = in.pos - static_cast<uint32_t>(p.m_ValueDone);
                const uint32_t count = std::min(in.left, lacking);
                if (count > 0) {
                    if (!TakeValueBytes(slot, p.m_ValueDone, in.at, count)) {
                        return Fail(p, ZELK_E_FILE_WRITE, valueStart);
                    }
                    in.Skip(count);
                }
                if (count < lacking) {
                    // The length field runs past a deciphered body.
                    return deciphered ? Fail(p, ZELK_E_BAD_LENGTH, valueStart - 4) : false;
                }
            }
        }
        ++p.m_ParamIndex;
        if (p.m_ParamIndex == p.m_ParamCount) {
            p.m_Step = STEP_DONE;
            return false;
        }
        p.m_Step = STEP_PARAM_HEAD;
        return true;
    }

    // ---- fields --------------------------------------------------------------

    // Points field at the first `need` bytes of the field being read, which
    // starts m_BufferLen bytes back (those were staged by earlier calls).
    // When the source holds the whole field and nothing is staged, that is
    // the source itself; otherwise the stage is topped up to `need` bytes,
    // and kWait says the source ran out first (what it had is staged). A
    // deciphered body is never staged: it is all there is (kShort).
    Got Field(Source& in, uint32_t need, const unsigned char*& field) {
        if (p.m_BufferLen == 0 && in.left >= need) {
            field = in.at;
            return Got::kField;
        }
        if (deciphered) return Got::kShort;
        uint32_t taken = 0;
        const Got got = Stage(p, in.at, in.left, need, taken);
        in.Skip(taken);
        field = p.m_Buffer;
        return got;
    }

    // Tops the stage up with what the source has of a field of `need` bytes.
    static Got Stage(CParser& p, const unsigned char* at, uint32_t left, uint32_t need, uint32_t& taken) {
        const uint32_t held = static_cast<uint32_t>(p.m_BufferLen);
        if (held >= need) return Got::kField;
        if (p.m_Buffer == nullptr) {
            p.m_Buffer = static_cast<unsigned char*>(AllocMemory(kStageSize));
            if (p.m_Buffer == nullptr) return Got::kNoMemory;
            p.m_BufferSize = kStageSize;
        }
        taken = std::min(need - held, left);
        std::memcpy(p.m_Buffer + held, at, taken);
        p.m_BufferLen += taken;
        return held + taken < need ? Got::kWait : Got::kField;
    }

    // The field of `size` bytes that Field handed out is used up.
    void FieldDone(Source& in, uint32_t size) {
        if (p.m_BufferLen == 0) {
            in.Skip(size);
        } else {
            p.m_BufferLen = 0;  // its bytes were taken from the source as they were staged
        }
    }

    // The machine stops at a field that Field could not give.
    bool Stop(Got got, uint32_t start) {
        switch (got) {
        case Got::kField:
        case Got::kWait: return false;
        case Got::kNoMemory: return Fail(p, ZELK_E_NO_MEMORY, start);
        case Got::kShort: return Fail(p, ZELK_E_SHORT_BODY, start);
        }
        return false;
    }

    // ---- ends ----------------------------------------------------------------

    // Ends the message as failed, as any receive that is broken off ends
    // (CloseStreamFiles): the value being received keeps only the bytes that
    // arrived, and the file of the slot being filled, if one is still open,
    // did not arrive whole: it is closed and deleted. The files of earlier
    // slots were closed as they completed and stay for the host; no slot
    // holds an open file at the header, before any record is read.
    static bool Fail(CParser& p, int code, uint32_t offset) {
        SetError(p, code, offset);
        CloseStreamFiles(p);
        p.m_Step = STEP_ERROR;
        return false;
    }

    // A header refused: the call takes nothing.
    bool Refuse(int code, uint32_t offset) {
        refused = true;
        return Fail(p, code, offset);
    }

    // A message begins in an object that still holds parameters (a table the
    // host built, or a message kept by Reset(1)): they are released, as
    // Reset(0) would, and the table fills from slot 0.
    void ReleaseHeldMessage() {
        if (p.m_ParamCount == 0) return;
        p.FreeParams();
        std::memset(p.m_Params, 0, p.m_ParamCount * sizeof(Slot));
        p.m_ParamCount = 0;
        p.m_ParamIndex = 0;
    }

    // ---- one call --------------------------------------------------------------

    // A chunk that ends inside a data value (nothing is ever staged ahead of
    // one) is taken into it whole: all that the machine would do with it.
    // The entry points try this first, so that a transport handing over a
    // long value in small chunks pays a few instructions per chunk. oneCall:
    // the chunk must also fit what one StreamIn call takes (StreamInEx's
    // calls would take it all anyway).
    static bool InsideValue(CParser& p, const unsigned char* data, uint32_t length, bool oneCall) {
        if (p.m_Step != STEP_PARAM_VALUE || p.m_Direction != zelk::message::kDirectionIn) return false;
        Slot& slot = p.m_Params[p.m_ParamIndex];
        // The room is read, not written as 4096: a length the compiler knows
        // to be that small gets its copy inlined as a string instruction,
        // which is slow on unaligned blocks.
        const uint32_t room = oneCall ? kCallRoom - static_cast<uint32_t>(p.m_BufferLen) : length;
        if (KindOf(slot.Type) != Kind::kDataLike || length > room || length >= slot.Value - p.m_ValueDone) {
            return false;
        }
        CopyBytes(slot.Data + p.m_ValueDone, data, length);
        p.m_ValueDone += length;
        p.m_Offset += length;
        return true;
    }

    // One StreamIn call's work on a chunk of length >= 1: its step, and in
    // used the bytes taken.
    static int Call(CParser& p, const unsigned char* data, uint32_t length, uint32_t& used);
    // StreamInEx's loop: calls back to back until the chunk is used up or the
    // message ends or fails.
    static int Calls(CParser& p, const unsigned char* data, uint32_t length, uint32_t& total);
    // The members' work past their first test, kept out of line so that the
    // members' own frames stay small (compilers without the attribute just
    // inline them).
    [[gnu::noinline]] static int StreamIn(CParser& p, unsigned char* data, int length, int* used);
    [[gnu::noinline]] static int StreamInEx(CParser& p, unsigned char* data, int length, int* used);
};

int CParserInternals::Decoder::Call(CParser& p, const unsigned char* data, uint32_t length, uint32_t& used) {
    bool open = false;
    uint32_t room = length;
    switch (p.m_Step) {
    case STEP_IDLE: open = p.m_Direction != zelk::message::kDirectionOut; break;
    case STEP_CIPHER:
        open = p.m_Direction == zelk::message::kDirectionIn;
        room = static_cast<uint32_t>(p.m_BufferSize - p.m_BufferLen);
        break;
    case STEP_PARAM_VALUE:
    case STEP_PARAM_HEAD:
        open = p.m_Direction == zelk::message::kDirectionIn;
        room = kCallRoom - static_cast<uint32_t>(p.m_BufferLen);
        break;
    case STEP_DONE:
    case STEP_ERROR: break;
    }
    // A finished or failed message stays as it is until the host resets
    // the object, and an object that is streaming out is not overwritten:
    // such calls take nothing.
    if (!open) {
        SetError(p, ZELK_E_STATE);
        used = 0;
        return STEP_ERROR;
    }
    const uint32_t window = std::min(length, room);
    Decoder d{p, false};
    d.windowEnd = data + window;
    Source in{data, window, static_cast<uint32_t>(p.m_Offset)};
    const int step = d.Run(in);
    if (!d.deciphered) p.m_Offset = in.pos;
    if (d.refused) {
        used = 0;
    } else if (step == STEP_DONE && !d.deciphered) {
        // Bytes after the message's end belong to the next one.
        used = static_cast<uint32_t>(in.at - data);
    } else {
        used = static_cast<uint32_t>(d.windowEnd - data);
    }
    if (step == STEP_DONE) ClearError(p);
    return step;
}

int CParserInternals::Decoder::Calls(CParser& p, const unsigned char* data, uint32_t length, uint32_t& total) {
    total = 0;
    for (;;) {
        const uint32_t avail = length - total;
        // A long run of value bytes with nothing staged ahead of it:
        // StreamIn would take it a call's worth at a time, each straight
        // from the chunk to the block or file. The whole calls' worth
        // that end before the value's last byte move at once instead (one
        // file write rather than one per 4096 bytes); the value's end, and
        // all that follows it, are left to the calls, so every result
        // stays the same.
        if (avail >= 2 * kCallRoom && p.m_Step == STEP_PARAM_VALUE && p.m_BufferLen == 0 &&
            p.m_Direction == zelk::message::kDirectionIn && p.m_ParamIndex < p.m_ParamCount) {
            Slot& slot = p.m_Params[p.m_ParamIndex];
            const uint32_t lacking =
                KindOf(slot.Type) == Kind::kScalar ? 0 : ValueLength(slot) - static_cast<uint32_t>(p.m_ValueDone);
            if (lacking > 2 * kCallRoom) {
                uint32_t run = std::min(avail, lacking - 1);
                run -= run % kCallRoom;
                const uint32_t valueStart = static_cast<uint32_t>(p.m_Offset - p.m_ValueDone);
                total += run;
                if (!TakeValueBytes(slot, p.m_ValueDone, data + total - run, run)) {
                    Fail(p, ZELK_E_FILE_WRITE, valueStart);
                    return STEP_ERROR;
                }
                p.m_Offset += run;
                if (total == length) return p.m_Step;
            }
        }
        uint32_t n = 0;
        const int step = Call(p, data + total, length - total, n);
        total += n;
        // A call that took nothing would take nothing again.
        if (step == STEP_DONE || step == STEP_ERROR || total == length || n == 0) return step;
    }
}

int CParser::FillBuffer(unsigned char* data, int length) {
    if (length <= 0) return 0;
    const uint32_t room = m_BufferSize - m_BufferLen;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(length), room);
    if (n > 0) std::memcpy(m_Buffer + m_BufferLen, data, n);
    m_BufferLen += n;
    return static_cast<int>(n);
}

// Parses the deciphered body held in the buffer from m_Offset on.
int CParser::ParseBuffer() {
    CParserInternals::Decoder d{*this, true};
    Source in{m_Buffer + m_Offset, static_cast<uint32_t>(m_BufferLen - m_Offset), static_cast<uint32_t>(m_Offset)};
    m_BufferLen = 0;  // nothing staged: the body is read where it lies
    const int step = d.Run(in);
    m_Offset = in.pos;
    return step;
}

// The entry points test the one case that needs nothing more first and hand
// everything else to a call out of line, so that the common case costs no
// more than its test and its copy.

int CParser::StreamIn(unsigned char* data, int length, int* used) {
    if (data != nullptr && length >= 1 && used != nullptr &&
        CParserInternals::Decoder::InsideValue(*this, data, static_cast<uint32_t>(length), true)) {
        *used = length;
        return STEP_PARAM_VALUE;
    }
    return CParserInternals::Decoder::StreamIn(*this, data, length, used);
}

int CParser::StreamInEx(unsigned char* data, int length, int* used) {
    if (data != nullptr && length >= 1 &&
        CParserInternals::Decoder::InsideValue(*this, data, static_cast<uint32_t>(length), false)) {
        if (used != nullptr) *used = length;
        return STEP_PARAM_VALUE;
    }
    return CParserInternals::Decoder::StreamInEx(*this, data, length, used);
}

int CParserInternals::Decoder::StreamIn(CParser& p, unsigned char* data, int length, int* used) {
    if (data == nullptr || length < 1 || used == nullptr) {
        SetError(p, ZELK_E_BAD_ARGUMENT);
        return STEP_ERROR;
    }
    uint32_t n = 0;
    const int step = Call(p, data, static_cast<uint32_t>(length), n);
    *used = static_cast<int>(n);
    return step;
}

int CParserInternals::Decoder::StreamInEx(CParser& p, unsigned char* data, int length, int* used) {
    uint32_t total = 0;
    int step = STEP_ERROR;
    if (data != nullptr && length >= 1) {
        step = Calls(p, data, static_cast<uint32_t>(length), total);
    } else {
        SetError(p, ZELK_E_BAD_ARGUMENT);
    }
    if (used != nullptr) *used = static_cast<int>(total);
    return step;
}
