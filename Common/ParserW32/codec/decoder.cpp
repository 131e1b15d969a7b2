// The inbound decoder: rebuilds a message from chunks of any size.
//
// Two layers. StreamIn stages each chunk into the object's buffer (a
// 4096-byte block for a plain body, the whole message for an enciphered one)
// and reports how many of its bytes the message took; ParseBuffer is the state
// machine over the staged bytes, and always knows how many it needs next.
// Value bytes that arrive with nothing staged ahead of them skip the buffer
// and go straight to their block or file, taking exactly the bytes the buffer
// would have taken, so every result is the same as through the buffer.
//
// What a hostile peer cannot do: make us read or write outside a block (every
// length is checked against what is held before it is used), make one value
// block larger than MAX_BODY_LEN (+1 for the zero behind a string), make an
// enciphered message cost more than twice MAX_BODY_LEN, or leave a partial
// file behind a failed message. It can make us allocate MAX_PARAMS value
// blocks of MAX_BODY_LEN each, since value blocks are allocated at full
// length when their record head arrives.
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
using zelk::platform::kNoFile;

// Names tried for one received file before giving up when every one is taken.
constexpr int kNameAttempts = 100;

// A received file's length travels in the slot's Data field.
uint32_t FileLength(const Slot& slot) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot.Data));
}
unsigned char* AsDataField(uint32_t length) {
    return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(length));
}

// Length of the value of a data-like or file slot.
uint32_t ValueLength(const Slot& slot) {
    return zelk::wire::IsFileType(slot.Type) ? FileLength(slot) : slot.Value;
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

// Moves count bytes (never more than the value lacks) of the slot's value from
// src into its block or file. False when the file write failed. A file is
// closed once its last byte is written.
bool TakeValueBytes(Slot& slot, ZELK_ULONG& done, const unsigned char* src, uint32_t count) {
    if (zelk::wire::IsFileType(slot.Type)) {
        const auto& files = zelk::platform::Files();
        if (!files.Write(slot.Value, src, count)) return false;
        done += count;
        if (done == FileLength(slot)) {
            files.Close(slot.Value);
            slot.Value = kNoFile;
        }
        return true;
    }
    std::memcpy(slot.Data + done, src, count);
    done += count;
    return true;
}

// Ends the message as failed. The file of the slot being filled, if one is
// still open, did not arrive whole: it is closed and deleted. Files that were
// completed stay for the host.
int FailMessage(Slot* current, int& step) {
    step = STEP_ERROR;
    if (current != nullptr && zelk::wire::IsFileType(current->Type) && current->Value != kNoFile) {
        const auto& files = zelk::platform::Files();
        files.Close(current->Value);
        current->Value = kNoFile;
        if (current->FileName != nullptr) files.Remove(current->FileName);
        FreeMemory(current->FileName);
        current->FileName = nullptr;
    }
    return STEP_ERROR;
}

// The step after a parameter is complete.
int NextAfterParameter(ZELK_ULONG& index, unsigned count) {
    ++index;
    return index == count ? STEP_DONE : STEP_PARAM_HEAD;
}

}  // namespace

int CParser::FillBuffer(unsigned char* data, int length) {
    if (length <= 0) return 0;
    const uint32_t room = m_BufferSize - m_BufferLen;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(length), room);
    if (n > 0) std::memcpy(m_Buffer + m_BufferLen, data, n);
    m_BufferLen += n;
    return static_cast<int>(n);
}

int CParser::ParseBuffer() {
    // The slot being filled; past the table only once the message is done.
    auto current = [&] { return m_ParamIndex < MAX_PARAMS ? &m_Params[m_ParamIndex] : nullptr; };
    auto fail = [&] { return FailMessage(current(), m_Step); };
    // Out of bytes inside the body. A plain body waits for more; a deciphered
    // body is all there is, so one short of its announced records is refused.
    auto starved = [&] { return m_Encrypt != 0 ? fail() : m_Step; };

    for (;;) {
        const uint32_t available = m_BufferLen - m_Offset;
        const unsigned char* at = m_Buffer + m_Offset;
        switch (m_Step) {
        case STEP_CIPHER: {
            // Waits for the whole message (m_BufferSize is its length), then
            // deciphers the body into a new buffer and parses it from
            // offset 11, behind the 11 bytes that stand for the header.
            if (m_BufferLen < m_BufferSize) return m_Step;
            auto* plain = static_cast<unsigned char*>(AllocMemory(m_BufferSize));
            if (plain == nullptr) return fail();
            const uint32_t header = zelk::wire::kHeaderSize;
            int32_t plainLength = static_cast<int32_t>(m_BufferSize - header);
            if (DecryptBody(m_Buffer + header, static_cast<int32_t>(m_BodyLen), m_Key,
                            plain + header, &plainLength) == 0) {
                FreeMemory(plain);
                return fail();
            }
            std::memset(plain, 0, header);
            FreeMemory(m_Buffer);
            m_Buffer = plain;
            m_BufferSize = header + static_cast<uint32_t>(plainLength);
            m_BufferLen = m_BufferSize;
            m_Step = STEP_PARAM_HEAD;
            break;
        }

        case STEP_PARAM_HEAD: {
            // Waits for a record head: type and id, and for data-like and
            // file records the 4-byte length. Refuses unknown types and
            // over-long values; allocates the value block or creates the
            // file; goes to STEP_PARAM_VALUE.
            if (available < zelk::wire::kScalarHeadSize) return starved();
            const unsigned char type = at[0];
            if (!zelk::wire::IsValidType(type)) return fail();
            const uint32_t headSize = zelk::wire::IsScalarType(type) ? zelk::wire::kScalarHeadSize
                                                                     : zelk::wire::kLengthHeadSize;
            if (available < headSize) return starved();

            Slot head{};
            head.Type = type;
            head.Id = at[1];
            if (zelk::wire::IsDataLikeType(type)) {
                const uint32_t length = zelk::LoadLE32(at + 2);
                if (length > MAX_BODY_LEN) return fail();
                if (length > 0) {
                    const bool isStr = type == PT_STR;
                    const uint32_t size = isStr ? zelk::message::StrBlockSize(length) : length;
                    head.Data = static_cast<unsigned char*>(AllocMemory(size));
                    if (head.Data == nullptr) return fail();
                    if (isStr) head.Data[length] = 0;
                }
                head.Value = length;
            } else if (zelk::wire::IsFileType(type)) {
                const uint32_t length = zelk::LoadLE32(at + 2);
                head.Data = AsDataField(length);
                if (length > 0) {
                    auto* name = static_cast<char*>(AllocMemory(zelk::message::kNameBlockSize));
                    if (name == nullptr) return fail();
                    head.Value = CreateReceivedFile(CParserInternals::TempPath(*this), name);
                    if (head.Value == kNoFile) {
                        FreeMemory(name);
                        return fail();
                    }
                    head.FileName = name;
                }
            }
            m_Params[m_ParamIndex] = head;
            m_ValueDone = 0;
            m_Offset += headSize;
            m_Step = STEP_PARAM_VALUE;
            break;
        }

        case STEP_PARAM_VALUE: {
            // A scalar waits for its 1, 2 or 4 bytes; a data-like value or
            // file contents take whatever is held, up to what they lack.
            // Goes to the next head, or to STEP_DONE after the last record.
            Slot* const slot = current();
            if (zelk::wire::IsScalarType(slot->Type)) {
                const uint32_t size = zelk::wire::ScalarSize(slot->Type);
                if (available < size) return starved();
                slot->Value = zelk::wire::LoadScalar(slot->Type, at);
                m_Offset += size;
            } else {
                const uint32_t lacking = ValueLength(*slot) - m_ValueDone;
                if (lacking > 0) {
                    if (available == 0) return starved();
                    const uint32_t count = std::min<uint32_t>(available, lacking);
                    if (!TakeValueBytes(*slot, m_ValueDone, at, count)) return fail();
                    m_Offset += count;
                    if (count < lacking) return starved();
                }
            }
            m_Step = NextAfterParameter(m_ParamIndex, m_ParamCount);
            if (m_Step == STEP_DONE) return STEP_DONE;
            break;
        }

        default:
            // STEP_IDLE, STEP_DONE, STEP_ERROR: nothing to parse.
            return m_Step;
        }
    }
}

int CParser::StreamIn(unsigned char* data, int length, int* used) {
    if (data == nullptr || length < 1 || used == nullptr) return STEP_ERROR;
    // A finished or failed message stays as it is until the host resets the
    // object, and an object that is streaming out or holds a message the
    // host built is not overwritten: such calls take nothing.
    const bool receiving = m_Step == STEP_IDLE ? m_ParamCount == 0 && m_Direction != zelk::message::kDirectionOut
                                               : m_Direction == zelk::message::kDirectionIn;
    if (!receiving || m_Step == STEP_DONE || m_Step == STEP_ERROR) {
        *used = 0;
        return STEP_ERROR;
    }

    if (m_Step == STEP_IDLE) {
        // The header step. k bytes of the message are held from earlier calls.
        const uint32_t k = m_BufferLen;
        const auto chunk = static_cast<uint32_t>(length);
        const uint32_t headerSize = zelk::wire::kHeaderSize;
        auto refuse = [&] {
            m_Step = STEP_ERROR;
            *used = 0;
            return STEP_ERROR;
        };
        auto ensureStreamBuffer = [&] {
            if (m_Buffer != nullptr) return true;
            m_Buffer = static_cast<unsigned char*>(AllocMemory(STREAM_BUFFER_SIZE));
            if (m_Buffer == nullptr) return false;
            m_BufferSize = STREAM_BUFFER_SIZE;
            return true;
        };

        if (k == 0 && data[0] != zelk::wire::kStartByte) return refuse();
        m_Direction = zelk::message::kDirectionIn;
        if (k + chunk < headerSize) {
            if (!ensureStreamBuffer()) return refuse();
            FillBuffer(data, length);
            *used = length;
            return STEP_IDLE;
        }

        unsigned char header[zelk::wire::kHeaderSize];
        if (k > 0) std::memcpy(header, m_Buffer, k);
        std::memcpy(header + k, data, headerSize - k);
        if (header[zelk::wire::kOffParamCount] > MAX_PARAMS) return refuse();
        m_Cmd = zelk::LoadLE16(header + zelk::wire::kOffCmd);
        m_Seq = zelk::LoadLE16(header + zelk::wire::kOffSeq);
        m_Encrypt = header[zelk::wire::kOffEncrypt];
        m_ParamCount = header[zelk::wire::kOffParamCount];
        m_BodyLen = zelk::LoadLE32(header + zelk::wire::kOffBodyLen);
        m_Offset = headerSize;

        if (m_ParamCount == 0 || m_BodyLen == 0) {
            m_Step = STEP_DONE;
            *used = static_cast<int>(headerSize - k);
            return STEP_DONE;
        }
        if (m_Encrypt != 0) {
            // The buffer holds the whole message, and collection stops at its end.
            if (m_BodyLen > MAX_BODY_LEN) return refuse();
            const uint32_t whole = headerSize + m_BodyLen;
            if (m_Buffer == nullptr || m_BufferSize < whole) {
                auto* block = static_cast<unsigned char*>(AllocMemory(whole));
                if (block == nullptr) return refuse();
                if (k > 0) std::memcpy(block, m_Buffer, k);
                FreeMemory(m_Buffer);
                m_Buffer = block;
            }
            m_BufferSize = whole;
            m_Step = STEP_CIPHER;
        } else {
            if (!ensureStreamBuffer()) return refuse();
            m_Step = STEP_PARAM_HEAD;
        }
        // The whole chunk, header bytes included, is staged behind the k held
        // bytes, so the buffer starts with the header and parsing at offset 11.
    }

    // The buffer's room bounds what one call takes, whichever way the bytes go.
    const uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(length), m_BufferSize - m_BufferLen);
    uint32_t direct = 0;
    if (m_Encrypt == 0 && m_Step == STEP_PARAM_VALUE && m_Offset == m_BufferLen) {
        Slot& slot = m_Params[m_ParamIndex];
        if (!zelk::wire::IsScalarType(slot.Type)) {
            direct = std::min<uint32_t>(take, ValueLength(slot) - m_ValueDone);
            if (direct > 0) {
                if (!TakeValueBytes(slot, m_ValueDone, data, direct)) {
                    *used = static_cast<int>(take);
                    return FailMessage(&slot, m_Step);
                }
                if (m_ValueDone == ValueLength(slot)) {
                    m_Step = NextAfterParameter(m_ParamIndex, m_ParamCount);
                }
                if (m_Step == STEP_DONE) {
                    *used = static_cast<int>(direct);
                    return STEP_DONE;
                }
            }
        }
    }
    const uint32_t n = direct + static_cast<uint32_t>(
                                    FillBuffer(data + direct, static_cast<int>(take - direct)));

    m_Step = ParseBuffer();

    if (m_Step == STEP_DONE) {
        // Bytes staged but not parsed belong to the next message. An
        // enciphered message's buffer stopped at the message's end, and after
        // deciphering its lengths count plain bytes, not chunk bytes.
        const uint32_t unparsed = m_Encrypt != 0 ? 0 : m_BufferLen - m_Offset;
        *used = static_cast<int>(n - unparsed);
        return STEP_DONE;
    }
    if (m_Encrypt == 0) {
        // Drop what was parsed: at most a record head or a scalar value, under
        // 6 bytes, waits for the next chunk.
        const uint32_t unparsed = m_BufferLen - m_Offset;
        if (unparsed > 0) std::memmove(m_Buffer, m_Buffer + m_Offset, unparsed);
        m_BufferLen = unparsed;
        m_Offset = 0;
    }
    *used = static_cast<int>(n);
    return m_Step;
}

int CParser::StreamInEx(unsigned char* data, int length, int* used) {
    int total = 0;
    int result = STEP_ERROR;
    if (data != nullptr && length >= 1) {
        while (total < length) {
            // A long run of value bytes with nothing staged ahead of it: StreamIn
            // would take it a buffer's worth per call, each straight from the
            // chunk to the block or file. The whole buffers' worth that end
            // before the value's last byte move at once instead (one file write
            // rather than one per 4096 bytes); the value's end, and all that
            // follows it, are left to StreamIn, so every result stays the same.
            if (m_Step == STEP_PARAM_VALUE && m_Encrypt == 0 &&
                m_Direction == zelk::message::kDirectionIn && m_Offset == m_BufferLen &&
                m_BufferLen < m_BufferSize && m_ParamIndex < m_ParamCount) {
                Slot& slot = m_Params[m_ParamIndex];
                const uint32_t room = m_BufferSize - m_BufferLen;
                const uint32_t lacking = zelk::wire::IsScalarType(slot.Type) ? 0 : ValueLength(slot) - m_ValueDone;
                const auto avail = static_cast<uint32_t>(length - total);
                if (lacking > 2 * room && avail >= 2 * room) {
                    uint32_t run = std::min<uint32_t>(avail, lacking - 1);
                    run -= run % room;
                    if (run >= 2 * room) {
                        total += static_cast<int>(run);
                        if (!TakeValueBytes(slot, m_ValueDone, data + total - run, run)) {
                            result = FailMessage(&slot, m_Step);
                            break;
                        }
                        result = m_Step;
                        continue;
                    }
                }
            }
            int n = 0;
            result = StreamIn(data + total, length - total, &n);
            total += n;
            if (result == STEP_DONE || result == STEP_ERROR) break;
            // A call that took nothing would take nothing again.
            if (n == 0) break;
        }
    }
    if (used != nullptr) *used = total;
    return result;
}
