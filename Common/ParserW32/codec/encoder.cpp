// The outbound encoder: turns the message held in a CParser into the bytes of
// the wire format.
//
// Plain body: produced incrementally into one stream buffer that is taken at
// the first call and refilled from its start by every call; values and file
// contents longer than a piece spread over as many calls as they need. The
// buffer holds 4096 bytes, or just the message when the message fits one
// piece with room to spare, which is then laid out in one pass. Enciphered
// body: the whole plain body is laid into the message block at its place in
// the cipher's stream, enciphered there behind the header and handed out in
// one piece.
#include <cstdint>
#include <cstring>

#include "ZelkParser.h"
#include "cipher/cipher.h"
#include "codec/wire.h"
#include "message/slots.h"
#include "platform/copy_run.h"
#include "platform/endian.h"
#include "platform/platform.h"
#include "runtime/pools.h"

using zelk::cipher::EncryptBody;
using zelk::message::CParserInternals;
using zelk::runtime::AllocMemory;
using zelk::runtime::FreeMemory;

namespace {

namespace wire = zelk::wire;
using zelk::message::FileLengthField;
using zelk::message::FileLengthOf;
using zelk::platform::FileHandle;
using zelk::platform::kNoFile;

constexpr uint32_t kStreamBufferSize = static_cast<uint32_t>(STREAM_BUFFER_SIZE);
constexpr int64_t kMaxIntSize = INT32_MAX;      // what CalcBodySize and GetParamSize report
constexpr int64_t kMaxFieldSize = UINT32_MAX;   // a body or record length field

void WriteHeader(unsigned char* out, unsigned short cmd, unsigned short seq, unsigned char encrypt,
                 unsigned char paramCount, uint32_t bodyLen) {
    out[wire::kOffStart] = wire::kStartByte;
    zelk::StoreLE16(out + wire::kOffCmd, cmd);
    zelk::StoreLE16(out + wire::kOffSeq, seq);
    out[wire::kOffEncrypt] = encrypt;
    out[wire::kOffParamCount] = paramCount;
    zelk::StoreLE32(out + wire::kOffBodyLen, bodyLen);
}

// Record heads: type and id, and for data-like and file records the
// little-endian length behind them; WriteHead picks by the slot's type. Each
// returns the bytes written (2 or 6).
uint32_t WriteScalarHead(unsigned char* out, const CParser::tagParam& slot) {
    out[0] = slot.Type;
    out[1] = slot.Id;
    return wire::kScalarHeadSize;
}
uint32_t WriteLengthHead(unsigned char* out, const CParser::tagParam& slot, uint32_t length) {
    WriteScalarHead(out, slot);
    zelk::StoreLE32(out + wire::kScalarHeadSize, length);
    return wire::kLengthHeadSize;
}
uint32_t WriteHead(unsigned char* out, const CParser::tagParam& slot, uint32_t length) {
    return wire::IsScalarType(slot.Type) ? WriteScalarHead(out, slot) : WriteLengthHead(out, slot, length);
}

// The value of a PT_BYTE, PT_WORD or PT_DWORD slot, big-endian. Returns the
// bytes written (1, 2 or 4).
uint32_t WriteScalarValue(unsigned char* out, const CParser::tagParam& slot) {
    return wire::StoreScalar(out, slot.Type, slot.Value);
}

// A scalar record whole, from the two writers above. The value is written
// first: the head's byte stores could alias the slot, and would make the
// compiler read the type again and choose the value's store anew. (Forced
// inline: each case of the walks below calls it for one type, and inlined
// there it is the one store that type needs; GCC otherwise keeps one shared
// copy with the switch over all types inside.)
[[gnu::always_inline]] inline uint32_t WriteScalarRecord(unsigned char* out, const CParser::tagParam& slot) {
    const uint32_t valueSize = WriteScalarValue(out + wire::kScalarHeadSize, slot);
    return WriteScalarHead(out, slot) + valueSize;
}

// Reads until size bytes are in, the file ends or a read fails. The bytes
// read, or -1 on failure.
int64_t ReadFully(FileHandle file, unsigned char* out, uint32_t size) {
    const auto& files = zelk::platform::Files();
    uint32_t done = 0;
    while (done < size) {
        int64_t got = files.Read(file, out + done, size - done);
        if (got < 0 || got > size - done) return -1;
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    return done;
}

// A value's bytes into a body being laid: short ones inline, long ones by
// CopyRun (which keeps memcpy's copy off its slow distances).
inline void CopyValue(unsigned char* at, const unsigned char* data, uint32_t length) {
    if (length >= zelk::kCopyRunMin) {
        zelk::CopyRun(at, data, length);
    } else {
        zelk::CopyBytes(at, data, length);
    }
}

// The whole record of a scalar type, read from the table of types when compiling.
constexpr uint32_t RecordSize(zelk::ParamType scalar) {
    return wire::kScalarHeadSize + zelk::Describe(scalar).scalarSize;
}

// What sizing a plain body found.
struct BodyCount {
    int64_t size = 0;    // -1 when refused; error then says why
    int error = ZELK_E_NONE;
    unsigned files = 0;  // file slots
    unsigned others = 0; // slots of no known type
};

// The plain body size of the first count slots: 3, 4 or 6 for a scalar, 6 and
// the value for a data-like slot, 6 and the file's present size for a file
// slot; a slot of any other type adds nothing (streaming it fails). Refused
// when a named file is missing (ZELK_E_FILE_OPEN), or when a file or the
// whole body does not fit its 32-bit length field (ZELK_E_TOO_LONG): such a
// message is refused rather than cut. With record set, each named file's size
// is kept in its slot's Data, as the length that the header counts for its
// record.
BodyCount CountBody(CParser::tagParam* params, unsigned count, bool record) {
    using zelk::ParamType;
    BodyCount c;
    auto refuse = [&c](int error) {
        c.size = -1;
        c.error = error;
        return c;
    };
    int64_t total = 0;
    for (unsigned i = 0; i < count; ++i) {
        CParser::tagParam& slot = params[i];
        // A code that names no type matches no case and adds nothing.
        bool known = false;
        switch (static_cast<ParamType>(slot.Type)) {
            case ParamType::Byte:
                total += RecordSize(ParamType::Byte);
                continue;
            case ParamType::Word:
                total += RecordSize(ParamType::Word);
                continue;
            case ParamType::DWord:
                total += RecordSize(ParamType::DWord);
                continue;
            case ParamType::Data:
            case ParamType::Variant:
            case ParamType::Guid:
            case ParamType::Str:
                total += wire::kLengthHeadSize + int64_t{slot.Value};
                known = true;
                break;
            case ParamType::File: {
                known = true;
                ++c.files;
                total += wire::kLengthHeadSize;
                if (slot.FileName == nullptr) break;
                int64_t size = zelk::platform::Files().SizeByName(slot.FileName);
                if (size < 0) return refuse(ZELK_E_FILE_OPEN);
                if (size > kMaxFieldSize) return refuse(ZELK_E_TOO_LONG);
                if (record) slot.Data = FileLengthField(static_cast<uint32_t>(size));
                total += size;
                break;
            }
        }
        if (!known) ++c.others;
        if (total > kMaxFieldSize) return refuse(ZELK_E_TOO_LONG);
    }
    c.size = total;
    return c;
}

// Lays the records of count scalar and data-like slots at out, with the
// writers that the steps of a plain stream use, and returns the bytes
// written. A data-like slot without a block (and so of length 0) has no value
// bytes; with zeroFill set, any length such a slot claims is filled with zero
// bytes. Slots of other types are the caller's to refuse first; they are
// skipped.
uint32_t LayRecords(unsigned char* out, const CParser::tagParam* params, unsigned count, bool zeroFill) {
    using zelk::ParamType;
    unsigned char* at = out;
    for (unsigned i = 0; i < count; ++i) {
        const CParser::tagParam& slot = params[i];
        switch (static_cast<ParamType>(slot.Type)) {
            // One case per type: each inlines the one store its type needs.
            case ParamType::Byte:
                at += WriteScalarRecord(at, slot);
                break;
            case ParamType::Word:
                at += WriteScalarRecord(at, slot);
                break;
            case ParamType::DWord:
                at += WriteScalarRecord(at, slot);
                break;
            case ParamType::Data:
            case ParamType::Variant:
            case ParamType::Guid:
            case ParamType::Str:
                at += WriteLengthHead(at, slot, slot.Value);
                if (slot.Data != nullptr) {
                    CopyValue(at, slot.Data, slot.Value);
                    at += slot.Value;
                } else if (zeroFill) {
                    std::memset(at, 0, slot.Value);
                    at += slot.Value;
                }
                break;
            case ParamType::File:
                break;
        }
    }
    return static_cast<uint32_t>(at - out);
}

// A body laid in one walk, sized as it goes: the records of count slots at
// out, as LayRecords lays them, when every slot is scalar or data-like with
// its value at hand (no file, no unknown type, no length without a block)
// and the records take exactly room bytes. Returns false otherwise, having
// written no byte past out + room (what it wrote is the caller's to lay again).
[[gnu::always_inline]] inline bool LayExactly(unsigned char* out, uint32_t room, const CParser::tagParam* params,
                                              unsigned count) {
    using zelk::ParamType;
    unsigned char* at = out;
    unsigned char* const stop = out + room;
    for (unsigned i = 0; i < count; ++i) {
        const CParser::tagParam& slot = params[i];
        const auto left = static_cast<uint32_t>(stop - at);
        switch (static_cast<ParamType>(slot.Type)) {
            case ParamType::Byte:
                if (left < RecordSize(ParamType::Byte)) return false;
                at += WriteScalarRecord(at, slot);
                continue;
            case ParamType::Word:
                if (left < RecordSize(ParamType::Word)) return false;
                at += WriteScalarRecord(at, slot);
                continue;
            case ParamType::DWord:
                if (left < RecordSize(ParamType::DWord)) return false;
                at += WriteScalarRecord(at, slot);
                continue;
            case ParamType::Data:
            case ParamType::Variant:
            case ParamType::Guid:
            case ParamType::Str:
                if (left < wire::kLengthHeadSize || slot.Value > left - wire::kLengthHeadSize) return false;
                if (slot.Data == nullptr && slot.Value != 0) return false;
                at += WriteLengthHead(at, slot, slot.Value);
                if (slot.Value != 0) {
                    CopyValue(at, slot.Data, slot.Value);
                    at += slot.Value;
                }
                continue;
            case ParamType::File:
                return false;
        }
        return false;  // a code that names no type
    }
    return at == stop;
}

}  // namespace

int CParser::GetParamSize(tagParam* param) {
    if (wire::IsScalarType(param->Type)) return static_cast<int>(wire::ScalarSize(param->Type));
    if (wire::IsDataLikeType(param->Type)) {
        return param->Value <= kMaxIntSize ? static_cast<int>(param->Value) : -1;
    }
    if (wire::IsFileType(param->Type)) {
        const uint32_t length = FileLengthOf(*param);
        return length <= kMaxIntSize ? static_cast<int>(length) : -1;
    }
    return -1;
}

// The body size as an int: bodies of 2^31 bytes or more, which the plain path
// streams, are beyond what it can report.
int CParser::CalcBodySize() {
    int64_t total = CountBody(m_Params, m_ParamCount, false).size;
    return total <= kMaxIntSize ? static_cast<int>(total) : -1;
}

int CParser::ProduceBuffer() {
    // The file services, looked up only by the steps that touch a file.
    const auto files = [] () -> const zelk::platform::FileOps& { return zelk::platform::Files(); };
    // "Parameter complete" is no step of its own: the next slot's head, or the
    // end of the message after the last one.
    auto nextParam = [this]() {
        ++m_ParamIndex;
        return m_ParamIndex == m_ParamCount ? STEP_DONE : STEP_PARAM_HEAD;
    };
    auto fail = [this](int code) {
        CParserInternals::SetError(*this, code);
        return STEP_ERROR;
    };
    auto failStream = [&](tagParam& slot, int code) {
        if (slot.Value != kNoFile) files().Close(slot.Value);
        slot.Value = kNoFile;
        return fail(code);
    };

    int step = m_Step;
    for (;;) {
        const uint32_t room = m_PieceSize - m_PieceLen;
        unsigned char* out = m_Piece + m_PieceLen;
        switch (step) {
            case STEP_IDLE: {
                // Waits for nothing: sizes the body, takes a stream buffer and
                // writes the header into it. Goes to the first head, or ends
                // the message.
                // (A piece kept from the object's last message that this one
                // fills exactly was taken by StreamOut itself.)
                const BodyCount body = CountBody(m_Params, m_ParamCount, true);
                if (body.size < 0) return fail(body.error);
                m_BodyLen = static_cast<ZELK_ULONG>(body.size);
                // A message that leaves a head's room free in one piece gets a
                // buffer of its own size: it goes out in one piece either way,
                // and the room check at each head never ends a piece early.
                const int64_t whole = int64_t{wire::kHeaderSize} + body.size + wire::kLengthHeadSize;
                const bool onePiece = whole <= kStreamBufferSize;
                const uint32_t size = onePiece ? static_cast<uint32_t>(whole) : kStreamBufferSize;
                if (m_Piece != nullptr && m_PieceSize != size) {
                    FreeMemory(m_Piece);
                    m_Piece = nullptr;
                    m_PieceSize = 0;
                }
                if (m_Piece == nullptr) {
                    m_Piece = static_cast<unsigned char*>(AllocMemory(size));
                    if (m_Piece == nullptr) return fail(ZELK_E_NO_MEMORY);
                    m_PieceSize = size;
                }
                WriteHeader(m_Piece, m_Cmd, m_Seq, m_Encrypt, m_ParamCount, m_BodyLen);
                m_PieceLen = wire::kHeaderSize;
                m_ParamIndex = 0;
                if (m_ParamCount == 0) return STEP_DONE;
                if (onePiece && body.files == 0 && body.others == 0) {
                    // Nothing to wait for and nothing to open: the records in
                    // one pass, as the steps below would lay them.
                    m_PieceLen += LayRecords(m_Piece + m_PieceLen, m_Params, m_ParamCount, false);
                    m_ParamIndex = m_ParamCount;
                    m_ValueDone = 0;
                    return STEP_DONE;
                }
                step = STEP_PARAM_HEAD;
                break;
            }
            case STEP_PARAM_HEAD: {
                // Waits for room for a whole 6-byte head (which also leaves
                // room for any scalar value), then writes the head of slot
                // m_ParamIndex and goes to its value.
                if (room < wire::kLengthHeadSize) return STEP_PARAM_HEAD;
                tagParam& slot = m_Params[m_ParamIndex];
                uint32_t length = 0;
                if (wire::IsDataLikeType(slot.Type)) {
                    length = slot.Value;
                } else if (wire::IsFileType(slot.Type) && slot.FileName != nullptr) {
                    FileHandle file = files().OpenForReading(slot.FileName);
                    if (file == kNoFile) return fail(ZELK_E_FILE_OPEN);
                    slot.Value = file;
                    // The header went out with the size the file had then: a
                    // file that has grown or shrunk since cannot be sent in it.
                    int64_t size = files().SizeOfOpen(file);
                    if (size < 0) return failStream(slot, ZELK_E_FILE_OPEN);
                    if (size != FileLengthOf(slot)) return failStream(slot, ZELK_E_FILE_CHANGED);
                    m_FileLen = static_cast<ZELK_ULONG>(size);
                    length = m_FileLen;
                }
                m_PieceLen += WriteHead(out, slot, length);
                m_ValueDone = 0;
                step = STEP_PARAM_VALUE;
                break;
            }
            case STEP_PARAM_VALUE: {
                // Waits for room for the next value bytes; stays here when the
                // piece fills, goes to the next parameter when the value is out.
                tagParam& slot = m_Params[m_ParamIndex];
                if (wire::IsScalarType(slot.Type)) {
                    m_PieceLen += WriteScalarValue(out, slot);
                    step = nextParam();
                } else if (wire::IsDataLikeType(slot.Type)) {
                    const uint32_t left = slot.Value - m_ValueDone;
                    if (slot.Data == nullptr) {
                        step = nextParam();
                    } else if (room <= left) {
                        zelk::CopyRun(out, slot.Data + m_ValueDone, room);
                        m_ValueDone += room;
                        m_PieceLen += room;
                        return STEP_PARAM_VALUE;
                    } else {
                        zelk::CopyRun(out, slot.Data + m_ValueDone, left);
                        m_ValueDone += left;
                        m_PieceLen += left;
                        step = nextParam();
                    }
                } else if (wire::IsFileType(slot.Type)) {
                    // Exactly m_FileLen bytes follow the head: bytes the file
                    // gained since are not sent, and a file that ends early
                    // fails the stream rather than break the record. A full
                    // piece ends here even when the contents are complete (an
                    // empty file's head included); the next call closes the
                    // file.
                    const uint32_t left = m_FileLen - m_ValueDone;
                    if (slot.Value == kNoFile) {
                        step = nextParam();
                    } else if (room == 0) {
                        return STEP_PARAM_VALUE;
                    } else if (left == 0) {
                        files().Close(slot.Value);
                        slot.Value = kNoFile;
                        step = nextParam();
                    } else {
                        const uint32_t want = room < left ? room : left;
                        int64_t got = ReadFully(slot.Value, out, want);
                        if (got < 0) return failStream(slot, ZELK_E_FILE_READ);
                        if (got != want) return failStream(slot, ZELK_E_FILE_CHANGED);
                        m_ValueDone += want;
                        m_PieceLen += want;
                        if (want == room) return STEP_PARAM_VALUE;
                    }
                } else {
                    return fail(ZELK_E_BAD_TYPE);
                }
                break;
            }
            case STEP_DONE:
            case STEP_ERROR:
            default:
                // Nothing more to produce.
                return step;
        }
        if (step == STEP_DONE) return STEP_DONE;
    }
}

// The encoder's steps past StreamOut's first case, out of line so that the
// first case runs without the frame they need.
struct CParserInternals::Encoder {
    // The general steps: every message, every state.
    [[gnu::noinline]] static int StreamOut(CParser& p, unsigned char** data, int* length);
    // A plain idle message whose records all lie in memory and that fits one
    // piece with a head's room to spare (the size the steps would give its
    // piece): sized in a walk, given a piece of that size (the kept one when
    // it has it) and laid in another. Any other message goes to the steps.
    [[gnu::noinline]] static int Small(CParser& p, unsigned char** data, int* length);
    // A plain stream's next piece when it lies wholly inside a data value:
    // value bytes from end to end, the copy the value step would make,
    // without the steps' dispatch (a 1 MB value goes out as 245 such pieces).
    // False, with nothing done, for any other piece.
    static bool InsideValue(CParser& p, unsigned char** data, int* length) {
        const CParser::tagParam& slot = p.m_Params[p.m_ParamIndex];
        const uint32_t room = p.m_PieceSize - p.m_PieceLen;
        if (!wire::IsDataLikeType(slot.Type) || slot.Data == nullptr || room > slot.Value - p.m_ValueDone) {
            return false;
        }
        zelk::CopyRun(p.m_Piece + p.m_PieceLen, slot.Data + p.m_ValueDone, room);
        p.m_ValueDone += room;
        *data = p.m_Piece;
        *length = static_cast<int>(p.m_PieceSize);
        p.m_PieceLen = 0;
        return true;
    }
    // The message laid in its piece behind room for the header, with
    // m_BodyLen set: the header written, the stream ended, the piece handed out.
    static int Sent(CParser& p, unsigned char** data, int* length) {
        WriteHeader(p.m_Piece, p.m_Cmd, p.m_Seq, p.m_Encrypt, p.m_ParamCount, p.m_BodyLen);
        p.m_Direction = zelk::message::kDirectionOut;
        p.m_ParamIndex = p.m_ParamCount;
        p.m_ValueDone = 0;
        p.m_PieceLen = 0;
        p.m_Step = STEP_DONE;
        *data = p.m_Piece;
        *length = static_cast<int>(wire::kHeaderSize + p.m_BodyLen);
        ClearError(p);
        return STEP_DONE;
    }
};

namespace {

// The plain body of count slots that are all scalar or data-like with their
// values at hand, when it leaves a head's room free in one piece; -1 for any
// other table.
int32_t SmallBody(const CParser::tagParam* params, unsigned count) {
    constexpr uint32_t kMost = kStreamBufferSize - wire::kHeaderSize - wire::kLengthHeadSize;
    uint32_t total = 0;
    for (const CParser::tagParam* slot = params; slot != params + count; ++slot) {
        switch (wire::KindOf(slot->Type)) {
            case wire::Kind::kScalar:
                total += wire::kScalarHeadSize + wire::ScalarSize(slot->Type);
                break;
            case wire::Kind::kDataLike:
                if ((slot->Data == nullptr && slot->Value != 0) || slot->Value > kMost) return -1;
                total += wire::kLengthHeadSize + slot->Value;
                break;
            case wire::Kind::kFile:
            case wire::Kind::kNone:
                return -1;
        }
        if (total > kMost) return -1;
    }
    return static_cast<int32_t>(total);
}

}  // namespace

int CParserInternals::Encoder::Small(CParser& p, unsigned char** data, int* length) {
    const int32_t body = SmallBody(p.m_Params, p.m_ParamCount);
    if (body < 0) return StreamOut(p, data, length);
    const uint32_t size = wire::kHeaderSize + static_cast<uint32_t>(body) + wire::kLengthHeadSize;
    if (p.m_Piece != nullptr && p.m_PieceSize != size) {
        FreeMemory(p.m_Piece);
        p.m_Piece = nullptr;
        p.m_PieceSize = 0;
    }
    if (p.m_Piece == nullptr) {
        auto* piece = static_cast<unsigned char*>(AllocMemory(size));
        if (piece == nullptr) return StreamOut(p, data, length);  // which reports it
        p.m_Piece = piece;
        p.m_PieceSize = size;
    }
    if (!LayExactly(p.m_Piece + wire::kHeaderSize, static_cast<uint32_t>(body), p.m_Params, p.m_ParamCount)) {
        return StreamOut(p, data, length);  // cannot happen: the walk above sized these records
    }
    p.m_BodyLen = static_cast<ZELK_ULONG>(body);
    return Sent(p, data, length);
}

int CParserInternals::Encoder::StreamOut(CParser& p, unsigned char** data, int* length) {
    if (p.m_Cmd == 0) {  // HaveData()
        CParserInternals::SetError(p, ZELK_E_STATE);
        return STEP_ERROR;
    }
    if (data == nullptr || length == nullptr) {
        CParserInternals::SetError(p, ZELK_E_BAD_ARGUMENT);
        return STEP_ERROR;
    }
    *data = nullptr;
    *length = 0;

    // A message being received cannot be sent; the call breaks the receive
    // off as any other interruption does (a partial received file is
    // deleted), and the object keeps what arrived until it is reset.
    if (p.m_Direction == zelk::message::kDirectionIn && p.m_Step != STEP_DONE && p.m_Step != STEP_ERROR) {
        CParserInternals::FailStreamInProgress(p);
        p.m_Step = STEP_ERROR;
        CParserInternals::SetError(p, ZELK_E_STATE);
        return STEP_ERROR;
    }

    if (p.m_Encrypt != 0) {
        // The whole message, built anew by every call whatever the step.
        auto fail = [&p](int code) {
            CParserInternals::SetError(p, code);
            return STEP_ERROR;
        };
        const BodyCount body = CountBody(p.m_Params, p.m_ParamCount, false);
        if (body.size < 0) return fail(body.error);
        p.m_Direction = zelk::message::kDirectionOut;
        p.m_BodyLen = static_cast<ZELK_ULONG>(body.size);
        // A receiver checks the enciphered length against the limit, which the
        // padding makes up to 16 bytes longer than the plain body.
        if (p.m_BodyLen > MAX_BODY_LEN ||
            (p.m_BodyLen > 0 && zelk::cipher::EncipheredLength(static_cast<int32_t>(p.m_BodyLen)) > int32_t{MAX_BODY_LEN})) {
            return fail(ZELK_E_TOO_LONG);
        }
        // File contents never travel enciphered.
        if (body.files > 0) return fail(ZELK_E_FILE_ENCIPHERED);
        if (body.others > 0) return fail(ZELK_E_BAD_TYPE);
        const auto n = static_cast<int32_t>(p.m_BodyLen);
        const uint32_t blockSize = n == 0 ? wire::kHeaderSize : p.m_BodyLen + wire::kMaxSizeSlack;
        FreeMemory(p.m_Piece);
        p.m_PieceSize = 0;
        p.m_PieceLen = 0;
        p.m_Piece = static_cast<unsigned char*>(AllocMemory(blockSize));
        if (p.m_Piece == nullptr) return fail(ZELK_E_NO_MEMORY);
        p.m_PieceSize = blockSize;
        if (n > 0) {
            // The plain body is laid where the cipher's stream holds it, and
            // enciphered in place behind the header.
            unsigned char* stream = p.m_Piece + wire::kHeaderSize;
            LayRecords(stream + zelk::cipher::BodyOffsetInStream(n), p.m_Params, p.m_ParamCount, true);
            int32_t enciphered = 0;
            EncryptBody(stream + zelk::cipher::BodyOffsetInStream(n), n, p.m_Key, stream, &enciphered);
            p.m_BodyLen = static_cast<ZELK_ULONG>(enciphered);
            p.m_PieceSize = p.m_BodyLen + wire::kHeaderSize;
        }
        WriteHeader(p.m_Piece, p.m_Cmd, p.m_Seq, p.m_Encrypt, p.m_ParamCount, p.m_BodyLen);
        *data = p.m_Piece;
        *length = static_cast<int>(p.m_PieceSize);
        p.m_Step = STEP_DONE;
        CParserInternals::ClearError(p);
        return STEP_DONE;
    }

    // Plain path. Nothing follows the end of a message or a failure, and a
    // stream goes on only where this encoder left it. A call on a failed
    // stream keeps the reason it failed.
    const bool resumable = (p.m_Step == STEP_PARAM_HEAD || p.m_Step == STEP_PARAM_VALUE) &&
                           p.m_Direction == zelk::message::kDirectionOut;
    if (p.m_Step != STEP_IDLE && !resumable) {
        const bool failedOut = p.m_Step == STEP_ERROR && p.m_Direction == zelk::message::kDirectionOut &&
                               p.m_Error != ZELK_E_NONE;
        if (!failedOut) CParserInternals::SetError(p, ZELK_E_STATE);
        p.m_Step = STEP_ERROR;
        return STEP_ERROR;
    }
    if (p.m_Step == STEP_IDLE) p.m_Direction = zelk::message::kDirectionOut;
    p.m_Step = p.ProduceBuffer();
    if (p.m_Step == STEP_ERROR) {
        p.m_PieceLen = 0;
        return STEP_ERROR;
    }
    *data = p.m_Piece;
    *length = static_cast<int>(p.m_PieceLen);
    p.m_PieceLen = 0;
    if (p.m_Step == STEP_DONE) CParserInternals::ClearError(p);
    return p.m_Step;
}

int CParser::StreamOut(unsigned char** data, int* length) {
    using Encoder = CParserInternals::Encoder;
    // The common calls first, on a plain message. An idle one whose records
    // fill the piece kept from the object's last message exactly (Reset(0)
    // keeps it) goes out in one piece, as the steps would send it; other
    // small ones are sized first (Small). A long value's pieces are copied
    // straight out of it. Anything else goes to the steps, which lay again
    // over what was tried.
    if (m_Encrypt == 0 && m_Cmd != 0 && data != nullptr && length != nullptr) {
        if (m_Step == STEP_IDLE && m_Direction == zelk::message::kDirectionNone && m_ParamCount != 0) {
            if (m_Piece != nullptr && m_PieceSize >= wire::kHeaderSize + wire::kLengthHeadSize &&
                m_PieceSize <= kStreamBufferSize &&
                LayExactly(m_Piece + wire::kHeaderSize, m_PieceSize - wire::kHeaderSize - wire::kLengthHeadSize,
                           m_Params, m_ParamCount)) {
                m_BodyLen = m_PieceSize - wire::kHeaderSize - wire::kLengthHeadSize;
                return Encoder::Sent(*this, data, length);
            }
            return Encoder::Small(*this, data, length);
        }
        if (m_Step == STEP_PARAM_VALUE && m_Direction == zelk::message::kDirectionOut &&
            Encoder::InsideValue(*this, data, length)) {
            return STEP_PARAM_VALUE;
        }
    }
    return Encoder::StreamOut(*this, data, length);
}

int CParser::StreamOutHere(unsigned char* buffer, ZELK_ULONG size) {
    if (buffer == nullptr) {
        CParserInternals::SetError(*this, ZELK_E_BAD_ARGUMENT);
        return -1;
    }
    uint64_t total = 0;
    for (;;) {
        unsigned char* piece = nullptr;
        int length = 0;
        int step = StreamOut(&piece, &length);
        if (step == STEP_ERROR) return -1;
        if (length == 0 && step != STEP_DONE) {
            CParserInternals::SetError(*this, ZELK_E_STATE);
            return -1;
        }
        const auto pieceLen = static_cast<uint64_t>(length);
        if (total + pieceLen > size) {
            CParserInternals::SetError(*this, ZELK_E_BUFFER_TOO_SMALL);
            return -1;
        }
        // The total is reported as an int.
        if (total + pieceLen > static_cast<uint64_t>(INT32_MAX)) {
            CParserInternals::SetError(*this, ZELK_E_TOO_LONG);
            return -1;
        }
        if (length > 0) std::memcpy(buffer + total, piece, static_cast<std::size_t>(length));
        total += pieceLen;
        if (step == STEP_DONE) return static_cast<int>(total);
    }
}

ZELK_ULONG CParser::GuessMaxSize() {
    // 0 is no size a message can have, and a buffer sized from it makes
    // StreamOutHere fail, as it would anyway: a named file is missing, or the
    // body with the room beside it does not fit 32 bits.
    const BodyCount body = CountBody(m_Params, m_ParamCount, false);
    if (body.size < 0) {
        CParserInternals::SetError(*this, body.error);
        return 0;
    }
    if (body.size > kMaxFieldSize - wire::kMaxSizeSlack) {
        CParserInternals::SetError(*this, ZELK_E_TOO_LONG);
        return 0;
    }
    return static_cast<ZELK_ULONG>(body.size) + wire::kMaxSizeSlack;
}
