// Typed parameters: adding, reading, typing, counting and removing them.
#include <cstring>

#include "ZelkParser.h"
#include "message/slots.h"
#include "platform/endian.h"
#include "runtime/pools.h"

using zelk::message::CParserInternals;
using zelk::runtime::AllocMemory;
using zelk::runtime::FreeMemory;

namespace zelk::message {

namespace {
// An array rather than a literal, because the getters hand it out as a plain char*. It belongs to
// no message, so the pointer stays valid after a Reset.
char g_emptyString[1] = {'\0'};
}

char* SharedEmptyString() { return g_emptyString; }

// With duplicate ids the earliest slot hides the later ones. For ids 5, 7, 5 a search for 5 gives
// slot 0; once RemoveParam(5) has run, the table is 7, 5 and the search gives slot 1.
CParser::tagParam* FindFirst(CParser::tagParam* params, unsigned count, int id) {
    for (unsigned i = 0; i < count; ++i) {
        if (params[i].Id == id) return &params[i];
    }
    return nullptr;
}

void ReleaseSlot(CParser::tagParam& slot) {
    switch (static_cast<zelk::ParamType>(slot.Type)) {
        case zelk::ParamType::Byte:
        case zelk::ParamType::Word:
        case zelk::ParamType::DWord:
            return;
        case zelk::ParamType::Variant:
            ReleaseVariantView(slot);
            [[fallthrough]];
        case zelk::ParamType::Data:
        case zelk::ParamType::Guid:
        case zelk::ParamType::Str:
            FreeMemory(slot.Data);
            slot.Data = nullptr;
            slot.Value = 0;
            return;
        case zelk::ParamType::File:
            FreeMemory(slot.FileName);
            slot.FileName = nullptr;
            return;
    }
}

namespace {

// A block holding a copy of size bytes, or null.
unsigned char* Duplicate(const void* src, uint32_t size) {
    auto* block = static_cast<unsigned char*>(AllocMemory(size));
    if (block != nullptr) std::memcpy(block, src, size);
    return block;
}

}  // namespace

bool CopySlot(CParser::tagParam& dst, const CParser::tagParam& src) {
    dst = CParser::tagParam{};
    CParser::tagParam copy = src;
    copy.FileName = nullptr;
    // A value still arriving counts only its bytes that arrived (a string its
    // zero behind them): no more is copied, and no block while it has none.
    if (zelk::IsDataLikeCode(src.Type)) {
        copy.Data = nullptr;
        if (src.Data != nullptr && (src.Value != 0 || src.Type == PT_STR)) {
            uint32_t size = src.Type == PT_STR ? StrBlockSize(src.Value) : src.Value;
            copy.Data = Duplicate(src.Data, size);
            if (copy.Data == nullptr) return false;
        }
    }
    if (src.Type == PT_FILE) {
        copy.Value = 0;  // an open file stays with its stream
        if (src.FileName != nullptr) {
            copy.FileName = reinterpret_cast<char*>(Duplicate(src.FileName, kNameBlockSize));
            if (copy.FileName == nullptr) return false;
        }
    }
    dst = copy;
    return true;
}

}  // namespace zelk::message

using zelk::message::FindFirst;
using zelk::message::SharedEmptyString;

// Appending: the new slot is built aside and stored and counted only once it
// is whole, so a refused input or a failed allocation leaves the table as it
// was, the slots past the count included (Reset and the decoder rely on
// those being empty). Each refusal records its reason.
namespace {

using Slot = CParser::tagParam;

Slot NewSlot(unsigned char type, unsigned char id) {
    Slot slot{};
    slot.Type = type;
    slot.Id = id;
    return slot;
}

// Bytes of a string that AddStrParam scans for its end itself.
constexpr std::size_t kShortScan = 16;

// The slot filled, or null with the reason recorded.
void* Refuse(CParser& parser, int code) {
    CParserInternals::SetError(parser, code);
    return nullptr;
}

// A block of size bytes for a value being added, or null with NO_MEMORY.
void* ValueBlock(CParser& parser, uint32_t size) {
    // A caller that gets null only has to return, as the reason is already recorded.
    void* block = AllocMemory(size);
    return block != nullptr ? block : Refuse(parser, ZELK_E_NO_MEMORY);
}

}  // namespace

void CParser::AddByteParam(unsigned char id, unsigned char value) {
    if (!CParserInternals::MayAdd(*this)) return;
    Slot slot = NewSlot(PT_BYTE, id);
    // The number needs no block, so nothing can fail once MayAdd has agreed.
    slot.Value = value;
    CParserInternals::Append(*this, slot);
}

void CParser::AddWordParam(unsigned char id, unsigned short value) {
    if (!CParserInternals::MayAdd(*this)) return;
    Slot slot = NewSlot(PT_WORD, id);
    slot.Value = value;
    CParserInternals::Append(*this, slot);
}

void CParser::AddDWordParam(unsigned char id, ZELK_ULONG value) {
    if (!CParserInternals::MayAdd(*this)) return;
    Slot slot = NewSlot(PT_DWORD, id);
    slot.Value = value;
    CParserInternals::Append(*this, slot);
}

void CParser::AddDataParam(unsigned char id, const unsigned char* data, ZELK_ULONG length) {
    if (!CParserInternals::MayAdd(*this)) return;
    if (length != 0 && data == nullptr) {
        Refuse(*this, ZELK_E_BAD_ARGUMENT);
        return;
    }
    // No receiver takes a longer value.
    if (length > MAX_BODY_LEN) {
        Refuse(*this, ZELK_E_TOO_LONG);
        return;
    }
    Slot slot = NewSlot(PT_DATA, id);
    if (length != 0) {
        auto* block = static_cast<unsigned char*>(ValueBlock(*this, length));
        if (block == nullptr) return;
        zelk::CopyBytes(block, data, length);
        slot.Data = block;
        slot.Value = length;
    }
    CParserInternals::Append(*this, slot);
}

void CParser::AddStrParam(unsigned char id, const char* str) {
    if (!CParserInternals::MayAdd(*this)) return;
    Slot slot = NewSlot(PT_STR, id);
    if (str != nullptr && str[0] != '\0') {
        // The length is sought no further than a receiver's limit. The
        // strings of commands are short: their first bytes are scanned
        // here, and memchr takes only a longer one's rest.
        std::size_t n = 1;
        while (n < kShortScan && str[n] != '\0') ++n;
        if (n == kShortScan) {
            const void* end = std::memchr(str + n, '\0', std::size_t{MAX_BODY_LEN} - n);
            if (end == nullptr) {
                Refuse(*this, ZELK_E_TOO_LONG);
                return;
            }
            n = static_cast<std::size_t>(static_cast<const char*>(end) - str);
        }
        const auto size = static_cast<uint32_t>(n) + 1;
        // Every string block holds one zero byte behind its Value bytes, as a
        // received one does (see StrBlockSize).
        auto* block = static_cast<unsigned char*>(ValueBlock(*this, zelk::message::StrBlockSize(size)));
        if (block == nullptr) return;
        zelk::CopyBytes(block, reinterpret_cast<const unsigned char*>(str), size);
        block[size] = '\0';
        slot.Data = block;
        slot.Value = size;
    }
    CParserInternals::Append(*this, slot);
}

void CParser::AddGuidParam(unsigned char id, const GUID& guid) {
    if (!CParserInternals::MayAdd(*this)) return;
    auto* block = static_cast<unsigned char*>(ValueBlock(*this, 16));
    if (block == nullptr) return;
    // The platform's GUID in memory order: Data1, Data2, Data3 little-endian.
    zelk::StoreLE32(block, guid.Data1);
    // Fixed byte order keeps the stored form the same on every host; GetGuidParam loads the fields
    // the same way. Data4 is a byte array and is copied as it stands.
    zelk::StoreLE16(block + 4, guid.Data2);
    zelk::StoreLE16(block + 6, guid.Data3);
    std::memcpy(block + 8, guid.Data4, 8);
    Slot slot = NewSlot(PT_GUID, id);
    slot.Data = block;
    slot.Value = 16;
    CParserInternals::Append(*this, slot);
}

void CParser::AddFileParam(unsigned char id, const char* fileName) {
    if (!CParserInternals::MayAdd(*this)) return;
    if (fileName == nullptr) {
        Refuse(*this, ZELK_E_BAD_ARGUMENT);
        return;
    }
    auto* block = static_cast<char*>(ValueBlock(*this, zelk::message::kNameBlockSize));
    if (block == nullptr) return;
    // At most 259 bytes are taken, so the terminator always fits; the rest of a longer name is
    // dropped.
    std::size_t n = 0;
    while (n < zelk::message::kNameBlockSize - 1 && fileName[n] != '\0') ++n;
    std::memcpy(block, fileName, n);
    block[n] = '\0';
    Slot slot = NewSlot(PT_FILE, id);
    // Only the name is stored. The file is not opened here, so a missing one goes unnoticed at
    // this point.
    slot.FileName = block;
    CParserInternals::Append(*this, slot);
}

bool CParserInternals::MayAdd(CParser& parser) {
    // Checked before the room in the table, so a full table during a stream reports ZELK_E_STATE.
    if (StreamUnderWay(parser)) {
        SetError(parser, ZELK_E_STATE);
        return false;
    }
    if (parser.m_ParamCount >= MAX_PARAMS) {
        SetError(parser, ZELK_E_TABLE_FULL);
        return false;
    }
    return true;
}

// Does not check for room: the caller must have passed MayAdd, or the store would run past the
// table. The slot's blocks belong to the table from here on.
void CParserInternals::Append(CParser& parser, const CParser::tagParam& slot) {
    parser.m_Params[parser.m_ParamCount++] = slot;
}

bool CParserInternals::StreamUnderWay(const CParser& parser) {
    switch (parser.m_Step) {
        case STEP_CIPHER:
        case STEP_PARAM_HEAD:
        case STEP_PARAM_VALUE:
            return true;
        case STEP_IDLE:
            // Header bytes of a message being received are held.
            return parser.m_Direction == zelk::message::kDirectionIn;
        // A finished or failed message accepts new parameters again.
        default:
            return false;
    }
}

int CParser::GetByteParam(unsigned char id, unsigned char* value) {
    if (value == nullptr) return CParserInternals::RefuseNullOutput(*this);
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    if (p == nullptr || p->Type != PT_BYTE) return 0;
    *value = static_cast<unsigned char>(p->Value);
    return 1;
}

int CParser::GetWordParam(unsigned char id, unsigned short* value) {
    if (value == nullptr) return CParserInternals::RefuseNullOutput(*this);
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    if (p == nullptr || p->Type != PT_WORD) return 0;
    *value = static_cast<unsigned short>(p->Value);
    return 1;
}

int CParser::GetDWordParam(unsigned char id, ZELK_ULONG* value) {
    if (value == nullptr) return CParserInternals::RefuseNullOutput(*this);
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    if (p == nullptr || p->Type != PT_DWORD) return 0;
    *value = p->Value;
    return 1;
}

int CParser::GetDataParam(unsigned char id, unsigned char** data, ZELK_ULONG* length) {
    if (data == nullptr) return CParserInternals::RefuseNullOutput(*this);
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    if (p == nullptr || p->Type != PT_DATA) {
        *data = nullptr;
        return 0;
    }
    *data = p->Value != 0 ? p->Data : nullptr;  // a value still arriving may have none yet
    if (length != nullptr) *length = p->Value;
    return 1;
}

int CParser::GetStrParam(unsigned char id, char** str) {
    if (str == nullptr) return CParserInternals::RefuseNullOutput(*this);
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    if (p == nullptr || p->Type != PT_STR) {
        *str = SharedEmptyString();
        return 0;
    }
    *str = p->Data != nullptr ? reinterpret_cast<char*>(p->Data) : SharedEmptyString();
    return 1;
}

int CParser::GetGuidParam(unsigned char id, GUID* guid) {
    if (guid == nullptr) return CParserInternals::RefuseNullOutput(*this);
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    *guid = GUID{};
    // A received GUID holds whatever length the peer sent: fewer than 16
    // bytes is no GUID, more gives its first 16.
    if (p == nullptr || p->Type != PT_GUID || p->Data == nullptr || p->Value < 16) return 0;
    const unsigned char* b = p->Data;
    guid->Data1 = zelk::LoadLE32(b);
    guid->Data2 = zelk::LoadLE16(b + 4);
    guid->Data3 = zelk::LoadLE16(b + 6);
    std::memcpy(guid->Data4, b + 8, 8);
    return 1;
}

int CParser::GetFileParam(unsigned char id, char** fileName) {
    if (fileName == nullptr) return CParserInternals::RefuseNullOutput(*this);
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    if (p == nullptr || p->Type != PT_FILE) {
        *fileName = SharedEmptyString();
        return 0;
    }
    *fileName = p->FileName;
    return 1;
}

// 0 means no such parameter. The id is an int, so 261 finds nothing instead of wrapping to 5.
unsigned char CParser::GetParamType(int id) {
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    return p != nullptr ? p->Type : 0;
}

void CParser::RemoveParam(unsigned char id) {
    tagParam* p = FindFirst(m_Params, m_ParamCount, id);
    if (p == nullptr) return;
    // Must come before the release: it closes open files through the slots, and deletes partly
    // received ones by the names that ReleaseSlot clears. An unknown id has returned above and
    // leaves the stream running.
    CParserInternals::FailStreamInProgress(*this);
    zelk::message::ReleaseSlot(*p);
    tagParam* end = m_Params + m_ParamCount;
    // Later slots move down one and keep their order; with 5 slots, removing index 1 moves 3. The
    // ranges overlap, hence memmove.
    std::memmove(p, p + 1, static_cast<std::size_t>(end - (p + 1)) * sizeof(tagParam));
    --m_ParamCount;
    // The last slot still holds a bitwise copy of the one now before it. Left there, its pointers
    // would have two owners, and Reset(0), which clears only counted slots, would miss it.
    m_Params[m_ParamCount] = tagParam{};
}
