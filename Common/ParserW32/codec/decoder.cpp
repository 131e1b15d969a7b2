// The inbound decoder: rebuilds a message from chunks of any size.
//
// One state machine (CParserInternals::Decoder::Run), one switch over the
// step, one exit; Run returns the bytes of the chunk it took, which is what
// `used` reports. The header is its first state. Every field (the header, a
// record head, a scalar value) is read where it lies: straight from the
// source when it holds the field whole, else gathered in a small stage block
// that keeps the field's first bytes until the next chunk brings the rest
// (the only bytes ever carried from one call to the next: fewer than 11).
// Records that lie whole in the source are swept up in one loop; the steps
// take the record the sweep cannot (split, a file, one to refuse).
//
// Value bytes take one route, TakeValueBytes, which moves them from where
// they are (the chunk, or a deciphered body) into their block or file, keeps
// the count and closes a finished file. The faster entries only choose how
// many bytes it moves at once: a chunk that ends inside a data value is taken
// into it whole before the machine is entered (InsideValue), and StreamInEx
// moves the whole calls' worth of a long value in one go (Calls).
//
// What one StreamIn call takes is still bounded as if the bytes went through a
// 4096-byte stream buffer: at most 4096 less the bytes staged from earlier
// calls, and for an enciphered message no more than its end. That bound is
// what `used` reports, so every result is the one the buffered design gave;
// StreamInEx runs the same bounded calls back to back inside the library.
//
// An enciphered body is collected whole into a block of 11 + its length and
// deciphered into a second block; the machine then reads the records on from
// that block, as a second source, in the same run.
//
// What a hostile peer cannot do: make us read or write outside a block (every
// length is checked against what is held before it is used), make one value
// block larger than MAX_BODY_LEN (+1 for the zero behind a string), make an
// enciphered message cost more than twice MAX_BODY_LEN, leave a partial file
// behind a failed message, or see bytes it did not send in a value, whether
// the value is complete, still arriving, or cut off by a failure. It can make
// us allocate MAX_PARAMS value blocks of MAX_BODY_LEN each, since value blocks
// are allocated at full length when their record head arrives.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ZelkParser.h"
#include "cipher/cipher.h"
#include "codec/tempname.h"
#include "codec/wire.h"
#include "message/slots.h"
#include "platform/copy_run.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "runtime/pools.h"

using zelk::cipher::DecryptBody;
using zelk::codec::MakeTempFileName;
using zelk::message::CParserInternals;
using zelk::runtime::AllocMemory;
using zelk::runtime::FreeMemory;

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
// The longest chunk inside a value that the members take themselves, copied
// inline (zelk::CopyBytes copies up to 64 bytes without a call).
constexpr uint32_t kInlineChunk = 64;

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

// Creates a new file under a fresh name in directory (none when directory is
// null), writing the name into name (a block of kNameBlockSize bytes). Another name is tried only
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

// A chunk handed over inside a value: transports hand over the same size
// again and again, often a few dozen bytes, so that size is tried first.
inline void CopyChunk(unsigned char* dst, const unsigned char* src, std::size_t n) {
    if (n > 32 && n <= 64) {
        // Four 16-byte blocks, the last two overlapping the first two as
        // needed (one 32-byte block costs GCC a spill to the stack).
        zelk::detail::CopyFixed<16>(dst, src);
        zelk::detail::CopyFixed<16>(dst + 16, src + 16);
        zelk::detail::CopyFixed<16>(dst + n - 32, src + n - 32);
        zelk::detail::CopyFixed<16>(dst + n - 16, src + n - 16);
    } else {
        zelk::CopyBytes(dst, src, n);
    }
}

// Moves count bytes (never more than the value lacks) of the slot's value from
// src into its block or file, and counts them in done. False when the file
// write failed. A file is closed once its last byte is written. A data-like
// slot's length is what has arrived, so that no getter and no copy shows a
// byte of the block that did not (the block comes from a pool and may hold
// an earlier message's bytes); a string keeps its zero behind them.
[[gnu::noinline]] bool TakeFileBytes(Slot& slot, ZELK_ULONG& done, const unsigned char* src, uint32_t count) {
    const auto& files = zelk::platform::Files();
    if (!files.Write(slot.Value, src, count)) return false;
    done += count;
    if (done == FileLengthOf(slot)) {
        files.Close(slot.Value);
        slot.Value = kNoFile;
    }
    return true;
}
// kChunk: the bytes are a chunk that the host handed over inside the value
// (InsideValue), copied in the order that suits a chunk's sizes.
template <bool kChunk = false>
inline bool TakeValueBytes(Slot& slot, ZELK_ULONG& done, const unsigned char* src, uint32_t count) {
    const unsigned char type = slot.Type;
    if (KindOf(type) == Kind::kFile) return TakeFileBytes(slot, done, src, count);
    unsigned char* const at = slot.Data + done;
    if (kChunk && count == 1) {
        // One byte at a time (a transport that hands over single bytes):
        // here the copy before the counts is the order that measured faster.
        *at = *src;
        done += 1;
        slot.Value = done;
        if (type == PT_STR) at[1] = 0;
        return true;
    }
    // The counts (and a string's zero, behind the bytes copied) are stored
    // before the copy, whose byte stores could alias them and would make
    // the compiler load them again behind it.
    done += count;
    slot.Value = done;
    if (type == PT_STR) at[count] = 0;
    if (kChunk) {
        CopyChunk(at, src, count);
    } else if (count >= zelk::kCopyRunMin) {
        zelk::CopyRun(at, src, count);
    } else {
        zelk::CopyBytes(at, src, count);
    }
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

enum class Got { kField, kWait, kShort };

}  // namespace

struct CParserInternals::Decoder {
    CParser& p;
    // The source is the deciphered body: it is all there is, so running out
    // of it inside a record fails the message instead of waiting, and
    // nothing of it is staged.
    bool deciphered = false;
    // The chunk this call reads, and the end of what it may take of it: the
    // header narrows that to a call's worth or to an enciphered message's
    // end, a refused header to nothing, a message that ends to its end.
    const unsigned char* chunk = nullptr;
    const unsigned char* end = nullptr;

    // ---- the machine -------------------------------------------------------

    // Runs over the chunk's first `window` bytes until the machine must wait
    // for bytes, or the message ends or fails. Returns the bytes of the chunk
    // taken: none when the header is refused, up to the message's end when it
    // ends, else all of the window (a message that waits has used them, one
    // that fails drops them).
    uint32_t Run(const unsigned char* at, uint32_t window) {
        chunk = at;
        end = at + window;
        Source in{at, window, static_cast<uint32_t>(p.m_InOffset)};  // kept in registers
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
        p.m_InOffset = in.pos;
        return static_cast<uint32_t>(end - chunk);
    }

    // Each state returns true when it moved to another state that can go on
    // with the bytes left, false when the machine stops: waiting for more
    // bytes, done, or failed.

    // The header: the first byte, then all 11 bytes, from the chunk or the
    // stage. Sets how much of the chunk this call may take.
    bool Header(Source& in) {
        if (p.m_StageLen == 0) {
            if (in.at[0] != wire::kStartByte) return Refuse(ZELK_E_BAD_START, wire::kOffStart);
            ReleaseHeldMessage();
            p.m_Direction = zelk::message::kDirectionIn;
        }
        const unsigned char* header = nullptr;
        switch (Field(in, wire::kHeaderSize, header)) {
        case Got::kField: break;
        case Got::kWait:
        case Got::kShort: return false;  // (a header is never read from a deciphered body)
        }
        if (header[wire::kOffParamCount] > MAX_PARAMS) return Refuse(ZELK_E_BAD_COUNT, wire::kOffParamCount);
        p.m_Cmd = zelk::LoadLE16(header + wire::kOffCmd);
        p.m_Seq = zelk::LoadLE16(header + wire::kOffSeq);
        p.m_Encrypt = header[wire::kOffEncrypt];
        p.m_ParamCount = header[wire::kOffParamCount];
        p.m_BodyLen = zelk::LoadLE32(header + wire::kOffBodyLen);

        if (p.m_ParamCount == 0 || p.m_BodyLen == 0) {
            FieldDone(in, wire::kHeaderSize);
            return Done(in);
        }
        if (p.m_Encrypt != 0) {
            // The block holds the whole message, and collection stops at its end.
            if (p.m_BodyLen > MAX_BODY_LEN) return Refuse(ZELK_E_TOO_LONG, wire::kOffBodyLen);
            const uint32_t whole = wire::kHeaderSize + static_cast<uint32_t>(p.m_BodyLen);
            auto* block = static_cast<unsigned char*>(AllocMemory(whole));
            if (block == nullptr) return Refuse(ZELK_E_NO_MEMORY, wire::kHeaderSize);
            std::memcpy(block, header, wire::kHeaderSize);
            FreeMemory(p.m_Block);  // none is held at a header; kept for safety
            p.m_Block = block;
            FieldDone(in, wire::kHeaderSize);
            p.m_BlockLen = wire::kHeaderSize;
            p.m_BlockSize = whole;
            in.left = std::min(in.left, static_cast<uint32_t>(p.m_BodyLen));
            p.m_Step = STEP_CIPHER;
        } else {
            // A call takes the header and the body up to a stream buffer's
            // worth from the first header byte it held.
            FieldDone(in, wire::kHeaderSize);
            in.left = std::min(in.left, kCallRoom - wire::kHeaderSize);
            p.m_Step = STEP_PARAM_HEAD;
        }
        end = in.at + in.left;
        return true;
    }

    // Collects the enciphered message; once whole, deciphers it, and the
    // records are read on from the deciphered body: the source changes, the
    // machine stays.
    bool Cipher(Source& in) {
        const uint32_t n = std::min(in.left, static_cast<uint32_t>(p.m_BlockSize - p.m_BlockLen));
        p.FillBuffer(const_cast<unsigned char*>(in.at), static_cast<int>(n));
        in.Skip(n);
        if (p.m_BlockLen < p.m_BlockSize) return false;

        const uint32_t header = wire::kHeaderSize;
        auto* plain = static_cast<unsigned char*>(AllocMemory(static_cast<uint32_t>(p.m_BlockSize)));
        if (plain == nullptr) return Fail(p, ZELK_E_NO_MEMORY, header);
        int32_t plainLength = static_cast<int32_t>(p.m_BlockSize - header);
        if (DecryptBody(p.m_Block + header, static_cast<int32_t>(p.m_BodyLen), p.m_Key, plain + header,
                        &plainLength) == 0) {
            FreeMemory(plain);
            return Fail(p, ZELK_E_BAD_CIPHER, header);
        }
        std::memset(plain, 0, header);
        FreeMemory(p.m_Block);
        p.m_Block = plain;
        p.m_BlockSize = header + static_cast<uint32_t>(plainLength);
        p.m_BlockLen = p.m_BlockSize;
        p.m_Step = STEP_PARAM_HEAD;
        deciphered = true;
        in = Source{plain + header, static_cast<uint32_t>(plainLength), header};
        return true;
    }

    // Record after record, head then value, without going back through the
    // switch: until a record must wait for bytes, fails, or was the last.
    // Records lying whole in the source are swept up first; the steps take
    // the one the sweep leaves.
    bool Records(Source& in) {
        for (;;) {
            if (p.m_Step == STEP_PARAM_HEAD && p.m_StageLen == 0 && Sweep(in)) return Done(in);
            if (p.m_Step == STEP_PARAM_HEAD && !Head(in)) return false;
            if (!Value(in)) return p.m_Step == STEP_DONE ? Done(in) : false;
        }
    }

    // Reads the records that lie whole in the source (nothing staged) one
    // after another, with the table and its index in registers: scalar
    // records, and data-like ones whose value is all there. Stops at the
    // first it cannot take whole (split between chunks, a file, a type or
    // length to refuse, a block that cannot be had), which the steps then
    // take as they take any record. True when the last record was read.
    // (Forced inline: Start is built around it.)
    [[gnu::always_inline]] bool Sweep(Source& in) {
        Slot* const table = p.m_Params;
        const uint32_t count = p.m_ParamCount;
        uint32_t index = p.m_ParamIndex;
        const unsigned char* at = in.at;
        const unsigned char* const stop = in.at + in.left;
        while (index < count && static_cast<uint32_t>(stop - at) >= wire::kScalarHeadSize) {
            const uint32_t left = static_cast<uint32_t>(stop - at);
            const unsigned char type = at[0];
            const Kind kind = KindOf(type);
            Slot& slot = table[index];
            if (kind == Kind::kScalar) {
                const uint32_t size = wire::ScalarSize(type);
                if (left < wire::kScalarHeadSize + size) break;
                slot.Type = type;
                slot.Id = at[1];
                slot.Value = wire::LoadScalar(type, at + wire::kScalarHeadSize);
                at += wire::kScalarHeadSize + size;
            } else if (kind == Kind::kDataLike) {
                if (left < wire::kLengthHeadSize) break;
                const uint32_t length = zelk::LoadLE32(at + 2);
                if (length > left - wire::kLengthHeadSize || length > MAX_BODY_LEN) break;
                unsigned char* data = nullptr;
                if (length > 0) {
                    data = static_cast<unsigned char*>(
                        AllocMemory(type == PT_STR ? zelk::message::StrBlockSize(length) : length));
                    if (data == nullptr) break;
                }
                slot.Type = type;
                slot.Id = at[1];
                slot.Value = 0;
                slot.Data = data;
                slot.FileName = nullptr;
                if (length > 0) {
                    ZELK_ULONG done = 0;
                    TakeValueBytes(slot, done, at + wire::kLengthHeadSize, length);
                }
                at += wire::kLengthHeadSize + length;
            } else {
                break;
            }
            ++index;
        }
        in.Skip(static_cast<uint32_t>(at - in.at));
        p.m_ParamIndex = index;
        return index == count;
    }

    // A record head: type and id, and for data-like and file records the
    // 4-byte length. Refuses unknown types and over-long values; allocates
    // the value block or creates the file. The slot is empty until the head
    // is accepted, and is written only then.
    bool Head(Source& in) {
        const uint32_t start = in.pos - static_cast<uint32_t>(p.m_StageLen);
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
                if (isStr) data[0] = 0;
            }
            value = 0;  // grows with the bytes that arrive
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
        p.m_ValueLength = length;
        FieldDone(in, wire::kLengthHeadSize);
        p.m_Step = STEP_PARAM_VALUE;
        return true;
    }

    // A scalar value whole; a data-like value or file contents as much as is
    // there, up to what they lack.
    bool Value(Source& in) {
        Slot& slot = p.m_Params[p.m_ParamIndex];
        if (KindOf(slot.Type) == Kind::kScalar) {
            const uint32_t start = in.pos - static_cast<uint32_t>(p.m_StageLen);
            const uint32_t size = wire::ScalarSize(slot.Type);
            const unsigned char* at = nullptr;
            const Got got = Field(in, size, at);
            if (got != Got::kField) return Stop(got, start);
            slot.Value = wire::LoadScalar(slot.Type, at);
            FieldDone(in, size);
        } else {
            const uint32_t lacking = static_cast<uint32_t>(p.m_ValueLength - p.m_ValueDone);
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

    // The message is whole: bytes of the chunk after its end belong to the
    // next one (a deciphered body's end is the end of what the call took).
    bool Done(const Source& in) {
        p.m_Step = STEP_DONE;
        if (!deciphered) end = in.at;
        return false;
    }

    // ---- fields --------------------------------------------------------------

    // Points field at the first `need` bytes of the field being read, which
    // starts m_StageLen bytes back (those were staged by earlier calls).
    // When the source holds the whole field and nothing is staged, that is
    // the source itself; otherwise the stage is topped up to `need` bytes,
    // and kWait says the source ran out first (what it had is staged). A
    // deciphered body is never staged: it is all there is (kShort).
    Got Field(Source& in, uint32_t need, const unsigned char*& field) {
        if (p.m_StageLen == 0 && in.left >= need) {
            field = in.at;
            return Got::kField;
        }
        if (deciphered) return Got::kShort;
        uint32_t taken = 0;
        const Got got = Stage(p, in.at, in.left, need, taken);
        in.Skip(taken);
        field = p.m_Stage;
        return got;
    }

    // Tops the stage up with what the source has of a field of `need` bytes.
    static Got Stage(CParser& p, const unsigned char* at, uint32_t left, uint32_t need, uint32_t& taken) {
        static_assert(sizeof p.m_Stage == kStageSize, "the stage holds the largest field");
        const uint32_t held = static_cast<uint32_t>(p.m_StageLen);
        if (held >= need) return Got::kField;
        taken = std::min(need - held, left);
        std::memcpy(p.m_Stage + held, at, taken);
        p.m_StageLen += taken;
        return held + taken < need ? Got::kWait : Got::kField;
    }

    // The field of `size` bytes that Field handed out is used up.
    void FieldDone(Source& in, uint32_t size) {
        if (p.m_StageLen == 0) {
            in.Skip(size);
        } else {
            p.m_StageLen = 0;  // its bytes were taken from the source as they were staged
        }
    }

    // The machine stops at a field that Field could not give.
    bool Stop(Got got, uint32_t start) {
        switch (got) {
        case Got::kField:
        case Got::kWait: return false;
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
        end = chunk;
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
    // inlineOnly: only chunks short enough to be copied without a call, so
    // that the members' own test needs no frame; the calls out of line take
    // the longer ones.
    static bool InsideValue(CParser& p, const unsigned char* data, uint32_t length, bool oneCall, bool inlineOnly) {
        if (inlineOnly && length > kInlineChunk) return false;
        if (p.m_Step != STEP_PARAM_VALUE || p.m_Direction != zelk::message::kDirectionIn) return false;
        Slot& slot = p.m_Params[p.m_ParamIndex];
        // The room is read, not written as 4096: a length the compiler knows
        // to be that small gets its copy inlined as a string instruction,
        // which is slow on unaligned blocks.
        const uint32_t room = oneCall ? kCallRoom - static_cast<uint32_t>(p.m_StageLen) : length;
        if (KindOf(slot.Type) != Kind::kDataLike || length > room || length >= p.m_ValueLength - p.m_ValueDone) {
            return false;
        }
        TakeValueBytes<true>(slot, p.m_ValueDone, data, length);
        p.m_InOffset += length;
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
    // A chunk that starts a plain message on an idle object with nothing
    // staged, the common case of a command protocol: the header is read in
    // place and the records swept up straight after it, without the layers
    // a call goes through. Every result is the one Call gives (and, with ex,
    // that StreamInEx's calls give). StreamIn and StreamInEx above call it
    // only with data not null and length of at least a header.
    [[gnu::noinline]] static int Start(CParser& p, const unsigned char* data, uint32_t length, int* used, bool ex);
    // Start's rarer halves: a table the host left to release first, and a
    // record the sweep could not take.
    [[gnu::noinline]] static void ReleaseHeld(CParser& p);
    [[gnu::noinline]] static int Resume(CParser& p, const unsigned char* data, uint32_t length, Source& in, int* used,
                                        bool ex);
};

int CParserInternals::Decoder::Call(CParser& p, const unsigned char* data, uint32_t length, uint32_t& used) {
    bool open = false;
    uint32_t room = length;
    switch (p.m_Step) {
    case STEP_IDLE: open = p.m_Direction != zelk::message::kDirectionOut; break;
    case STEP_CIPHER:
        open = p.m_Direction == zelk::message::kDirectionIn;
        room = static_cast<uint32_t>(p.m_BlockSize - p.m_BlockLen);
        break;
    case STEP_PARAM_VALUE:
    case STEP_PARAM_HEAD:
        open = p.m_Direction == zelk::message::kDirectionIn;
        room = kCallRoom - static_cast<uint32_t>(p.m_StageLen);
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
    Decoder d{p};
    used = d.Run(data, std::min(length, room));
    if (p.m_Step == STEP_DONE) ClearError(p);
    return p.m_Step;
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
        if (avail >= 2 * kCallRoom && p.m_Step == STEP_PARAM_VALUE && p.m_StageLen == 0 &&
            p.m_Direction == zelk::message::kDirectionIn && p.m_ParamIndex < p.m_ParamCount) {
            Slot& slot = p.m_Params[p.m_ParamIndex];
            const uint32_t lacking =
                KindOf(slot.Type) == Kind::kScalar ? 0 : static_cast<uint32_t>(p.m_ValueLength - p.m_ValueDone);
            if (lacking > 2 * kCallRoom) {
                uint32_t run = std::min(avail, lacking - 1);
                run -= run % kCallRoom;
                const uint32_t valueStart = static_cast<uint32_t>(p.m_InOffset - p.m_ValueDone);
                total += run;
                if (!TakeValueBytes(slot, p.m_ValueDone, data + total - run, run)) {
                    Fail(p, ZELK_E_FILE_WRITE, valueStart);
                    return STEP_ERROR;
                }
                p.m_InOffset += run;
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

int CParserInternals::Decoder::Start(CParser& p, const unsigned char* data, uint32_t length, int* used, bool ex) {
    const unsigned char* const header = data;
    // Everything but a plain header whole in the chunk goes the long way:
    // a header to refuse, an enciphered body, an object streaming out.
    if (header[wire::kOffStart] != wire::kStartByte || header[wire::kOffParamCount] > MAX_PARAMS ||
        header[wire::kOffEncrypt] != 0 || p.m_Direction == zelk::message::kDirectionOut) {
        // What the callers would do with such a chunk: one call, or for
        // StreamInEx the calls a chunk longer than one call's worth needs.
        uint32_t taken = 0;
        const int step = ex && length > kCallRoom ? Calls(p, data, length, taken) : Call(p, data, length, taken);
        if (used != nullptr) *used = static_cast<int>(taken);
        return step;
    }
    if (p.m_ParamCount != 0) ReleaseHeld(p);
    p.m_Direction = zelk::message::kDirectionIn;
    p.m_Cmd = zelk::LoadLE16(header + wire::kOffCmd);
    p.m_Seq = zelk::LoadLE16(header + wire::kOffSeq);
    p.m_Encrypt = 0;
    p.m_ParamCount = header[wire::kOffParamCount];
    p.m_BodyLen = zelk::LoadLE32(header + wire::kOffBodyLen);
    // What one call may take: the header and the body up to a stream
    // buffer's worth.
    const uint32_t window = std::min(length, kCallRoom);
    Source in{data + wire::kHeaderSize, window - wire::kHeaderSize, wire::kHeaderSize};
    if (p.m_ParamCount != 0 && p.m_BodyLen != 0) {
        p.m_Step = STEP_PARAM_HEAD;
        if (!Decoder{p}.Sweep(in)) return Resume(p, data, length, in, used, ex);
    }
    p.m_Step = STEP_DONE;
    p.m_InOffset = in.pos;
    ClearError(p);
    if (used != nullptr) *used = static_cast<int>(in.at - data);
    return STEP_DONE;
}

void CParserInternals::Decoder::ReleaseHeld(CParser& p) { Decoder{p}.ReleaseHeldMessage(); }

int CParserInternals::Decoder::Resume(CParser& p, const unsigned char* data, uint32_t length, Source& in, int* used,
                                      bool ex) {
    // The machine goes on from the record the sweep could not take whole,
    // over the rest of the call's window.
    p.m_InOffset = in.pos;
    uint32_t taken = static_cast<uint32_t>(in.at - data) + Decoder{p}.Run(in.at, in.left);
    int step = p.m_Step;
    if (step == STEP_DONE) ClearError(p);
    if (ex && step != STEP_DONE && step != STEP_ERROR && taken < length) {
        uint32_t more = 0;
        step = Calls(p, data + taken, length - taken, more);
        taken += more;
    }
    if (used != nullptr) *used = static_cast<int>(taken);
    return step;
}

int CParser::FillBuffer(unsigned char* data, int length) {
    if (length <= 0) return 0;
    const uint32_t room = m_BlockSize - m_BlockLen;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(length), room);
    if (n > 0) std::memcpy(m_Block + m_BlockLen, data, n);
    m_BlockLen += n;
    return static_cast<int>(n);
}

// No caller: a deciphered body is read by the decoder's own machine. The
// member stays because the DLL exports it.
int CParser::ParseBuffer() { return m_Step; }

// The entry points test the one case that needs nothing more first and hand
// everything else to a call out of line, so that the common case costs no
// more than its test and its copy.

int CParser::StreamIn(unsigned char* data, int length, int* used) {
    if (data != nullptr && length >= 1 && used != nullptr &&
        CParserInternals::Decoder::InsideValue(*this, data, static_cast<uint32_t>(length), true, true)) {
        *used = length;
        return STEP_PARAM_VALUE;
    }
    return CParserInternals::Decoder::StreamIn(*this, data, length, used);
}

int CParser::StreamInEx(unsigned char* data, int length, int* used) {
    if (data != nullptr && length >= 1 &&
        CParserInternals::Decoder::InsideValue(*this, data, static_cast<uint32_t>(length), false, true)) {
        if (used != nullptr) *used = length;
        return STEP_PARAM_VALUE;
    }
    return CParserInternals::Decoder::StreamInEx(*this, data, length, used);
}

int CParserInternals::Decoder::StreamIn(CParser& p, unsigned char* data, int length, int* used) {
    // Tested here rather than in the member, whose own test (a chunk inside
    // a value) stays the only one before its copy.
    if (p.m_Step == STEP_IDLE && p.m_StageLen == 0 && data != nullptr && used != nullptr &&
        length >= static_cast<int>(wire::kHeaderSize)) {
        return Start(p, data, static_cast<uint32_t>(length), used, false);
    }
    if (data == nullptr || length < 1 || used == nullptr) {
        SetError(p, ZELK_E_BAD_ARGUMENT);
        return STEP_ERROR;
    }
    if (static_cast<uint32_t>(length) > kInlineChunk && InsideValue(p, data, static_cast<uint32_t>(length), true, false)) {
        *used = length;
        return STEP_PARAM_VALUE;
    }
    uint32_t n = 0;
    const int step = Call(p, data, static_cast<uint32_t>(length), n);
    *used = static_cast<int>(n);
    return step;
}

int CParserInternals::Decoder::StreamInEx(CParser& p, unsigned char* data, int length, int* used) {
    if (p.m_Step == STEP_IDLE && p.m_StageLen == 0 && data != nullptr && length >= static_cast<int>(wire::kHeaderSize)) {
        return Start(p, data, static_cast<uint32_t>(length), used, true);
    }
    uint32_t total = 0;
    int step = STEP_ERROR;
    if (data == nullptr || length < 1) {
        SetError(p, ZELK_E_BAD_ARGUMENT);
    } else if (static_cast<uint32_t>(length) > kInlineChunk &&  // shorter ones the member tried
               InsideValue(p, data, static_cast<uint32_t>(length), false, false)) {
        total = static_cast<uint32_t>(length);
        step = STEP_PARAM_VALUE;
    } else if (p.m_Step == STEP_IDLE && p.m_StageLen == 0 && static_cast<uint32_t>(length) <= kCallRoom) {
        // A message that starts the chunk, within one call's worth of it:
        // that one call takes all Calls would (the whole chunk, or up to the
        // message's end, or nothing of a refused one), so the loop is spared.
        step = Call(p, data, static_cast<uint32_t>(length), total);
    } else {
        step = Calls(p, data, static_cast<uint32_t>(length), total);
    }
    if (used != nullptr) *used = static_cast<int>(total);
    return step;
}
