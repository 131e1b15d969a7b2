// The message object: header fields, lifecycle, copying and exchange.
#include <cstring>

#include "ZelkParser.h"
#include "message/slots.h"
#include "platform/platform.h"
#include "runtime/pools.h"

using zelk::message::kDirectionIn;
using zelk::message::kDirectionNone;

CParser::CParser() { Construct(); }

CParser::~CParser() { Reset(0); }

// Runs on a ParserPool block, whose parameter table is already empty (see
// message/factory.cpp): clearing it again would cost 3 KiB of stores for each
// object. The temporary directory is looked up only when a received file or
// the host needs it (CParserInternals::TempPath).
void CParser::Construct() {
    Init();
    // No object inherits the key of an earlier user of its pool block.
    std::memset(m_Key, 0, sizeof m_Key);
    m_TempPath[0] = '\0';
}

// Header and streaming state. The parameter table is cleared by the callers:
// whole by the copy constructor, only its counted slots by Reset; ParserPool
// hands blocks to Construct with the table empty.
void CParser::Init() {
    m_Cmd = 0;
    m_Seq = 0;
    m_Encrypt = 0;
    m_ParamCount = 0;
    m_BodyLen = 0;
    m_BufferSize = 0;
    m_Buffer = nullptr;
    m_Step = STEP_IDLE;
    m_ValueDone = 0;
    m_Offset = 0;
    m_BufferLen = 0;
    m_ParamIndex = 0;
    m_NeedReturn = 1;
    m_Direction = kDirectionNone;
    m_FileLen = 0;
    m_Error = ZELK_E_NONE;
    m_ErrorOffset = 0;
}

CParser::CParser(const CParser& other) {
    std::memset(m_Params, 0, sizeof m_Params);
    Init();
    *this = other;
}

CParser& CParser::operator=(const CParser& other) {
    if (this == &other) return *this;
    Reset(0);
    m_Cmd = other.m_Cmd;
    m_Seq = other.m_Seq;
    m_Encrypt = other.m_Encrypt;
    m_BodyLen = other.m_BodyLen;
    std::memcpy(m_Key, other.m_Key, sizeof m_Key);
    m_NeedReturn = other.m_NeedReturn;
    std::memcpy(m_TempPath, other.m_TempPath, sizeof m_TempPath);
    unsigned copied = 0;
    while (copied < other.m_ParamCount &&
           zelk::message::CopySlot(m_Params[copied], other.m_Params[copied])) {
        ++copied;
    }
    m_ParamCount = static_cast<unsigned char>(copied);
    return *this;
}

unsigned short CParser::GetCmd() { return m_Cmd; }
void CParser::SetCmd(unsigned short cmd) { m_Cmd = cmd; }
unsigned short CParser::GetSeq() { return m_Seq; }
void CParser::SetSeq(unsigned short seq) { m_Seq = seq; }
unsigned char CParser::GetEncrypt() { return m_Encrypt; }
void CParser::SetEncrypt(unsigned char encrypt) { m_Encrypt = encrypt; }
unsigned char CParser::GetParamCount() { return m_ParamCount; }

void CParser::SetHeader(unsigned short cmd, unsigned short seq, unsigned char encrypt) {
    m_Cmd = cmd;
    m_Seq = seq;
    m_Encrypt = encrypt;
}

void CParser::GetHeader(unsigned short* cmd, unsigned char* paramCount, unsigned short* seq) {
    if (cmd) *cmd = m_Cmd;
    if (paramCount) *paramCount = m_ParamCount;
    if (seq) *seq = m_Seq;
}

int CParser::HaveData() { return m_Cmd != 0 ? 1 : 0; }
ZELK_ULONG CParser::GetBodyLen() { return m_BodyLen; }
int CParser::GetStep() { return m_Step; }
void CParser::SetNeedReturn(int needReturn) { m_NeedReturn = needReturn; }
int CParser::IsNeedReturn() { return m_NeedReturn; }

void CParser::SetTempPath(const char* path) {
    if (path == nullptr) {
        CParserInternals::SetError(*this, ZELK_E_BAD_ARGUMENT);
        return;
    }
    // An empty path is the default: the system's temporary directory,
    // looked up when first needed (CParserInternals::TempPath).
    std::size_t n = 0;
    while (n < sizeof m_TempPath - 1 && path[n] != '\0') ++n;
    std::memcpy(m_TempPath, path, n);
    m_TempPath[n] = '\0';
}

const char* CParserInternals::TempPath(CParser& parser) {
    if (parser.m_TempPath[0] == '\0' &&
        !zelk::platform::TempDirectory(parser.m_TempPath, sizeof parser.m_TempPath)) {
        parser.m_TempPath[0] = '\0';
        return nullptr;
    }
    return parser.m_TempPath;
}

void CParserInternals::TrimUnreceived(CParser& parser) {
    if (parser.m_Direction != kDirectionIn || parser.m_Step != STEP_PARAM_VALUE ||
        parser.m_ParamIndex >= parser.m_ParamCount) {
        return;
    }
    CParser::tagParam& slot = parser.m_Params[parser.m_ParamIndex];
    if (!zelk::IsDataLikeCode(slot.Type) || parser.m_ValueDone >= slot.Value) return;
    if (parser.m_ValueDone == 0) {
        FreeMemory(slot.Data);
        slot.Data = nullptr;
    } else if (slot.Type == PT_STR) {
        slot.Data[parser.m_ValueDone] = 0;  // the block still has room behind the bytes
    }
    if (slot.Type == PT_VARIANT) {
        // A view made from the value before it was cut.
        FreeMemory(slot.FileName);
        slot.FileName = nullptr;
    }
    slot.Value = parser.m_ValueDone;
}

void CParserInternals::CloseStreamFiles(CParser& parser) {
    if (parser.m_Direction == kDirectionIn) TrimUnreceived(parser);
    const auto& files = zelk::platform::Files();
    for (unsigned i = 0; i < parser.m_ParamCount; ++i) {
        CParser::tagParam& slot = parser.m_Params[i];
        if (slot.Type != PT_FILE || slot.Value == zelk::platform::kNoFile) continue;
        files.Close(slot.Value);
        slot.Value = zelk::platform::kNoFile;
        if (parser.m_Direction == kDirectionIn && slot.FileName != nullptr) {
            files.Remove(slot.FileName);
            FreeMemory(slot.FileName);
            slot.FileName = nullptr;
        }
    }
}

void CParserInternals::FailStreamInProgress(CParser& parser) {
    const int step = parser.m_Step;
    if (step != STEP_CIPHER && step != STEP_PARAM_HEAD && step != STEP_PARAM_VALUE) return;
    CloseStreamFiles(parser);
    parser.m_Step = STEP_ERROR;
    SetError(parser, ZELK_E_INTERRUPTED);
}

void CParser::Reset(int keepMessage) {
    if (keepMessage != 0) {
        CParserInternals::CloseStreamFiles(*this);
        FreeMemory(m_Buffer);
        m_Buffer = nullptr;
        m_BufferSize = 0;
        m_Step = STEP_IDLE;
        m_ValueDone = 0;
        m_Offset = 0;
        m_BufferLen = 0;
        m_ParamIndex = 0;
        m_NeedReturn = 1;
        m_Direction = kDirectionNone;
        m_FileLen = 0;
        return;
    }
    // One walk over the table: a file an unfinished stream holds open is
    // closed (and deleted when it was being received), then every block the
    // slot owns goes back. Nothing is left to fail, so no stream is marked.
    const zelk::platform::FileOps& files = zelk::platform::Files();
    const bool receiving = m_Direction == kDirectionIn;
    for (unsigned i = 0; i < m_ParamCount; ++i) {
        tagParam& slot = m_Params[i];
        switch (static_cast<zelk::ParamType>(slot.Type)) {
            case zelk::ParamType::Byte:
            case zelk::ParamType::Word:
            case zelk::ParamType::DWord:
                continue;  // owns nothing
            case zelk::ParamType::File:
                if (slot.Value != zelk::platform::kNoFile) {
                    files.Close(slot.Value);
                    if (receiving && slot.FileName != nullptr) files.Remove(slot.FileName);
                }
                break;
            case zelk::ParamType::Data:
            case zelk::ParamType::Variant:
            case zelk::ParamType::Guid:
            case zelk::ParamType::Str:
                break;
        }
        zelk::message::ReleaseSlot(slot);
    }
    FreeMemory(m_Buffer);
    // Slots past the count are always empty: construction clears them all,
    // and whatever shortens the table clears the slot it leaves. So clearing
    // the counted ones empties the table (a 3 KiB clear per message saved).
    std::memset(m_Params, 0, m_ParamCount * sizeof(tagParam));
    Init();
}

void CParser::FreeParams() {
    CParserInternals::FailStreamInProgress(*this);
    for (unsigned i = 0; i < m_ParamCount; ++i) zelk::message::ReleaseSlot(m_Params[i]);
}

void CParser::Exchange(CParser* other) {
    if (other == this) return;
    CParserInternals::FailStreamInProgress(*this);
    CParserInternals::FailStreamInProgress(*other);
    auto swapField = [](auto& a, auto& b) {
        auto t = a;
        a = b;
        b = t;
    };
    swapField(m_Cmd, other->m_Cmd);
    swapField(m_Seq, other->m_Seq);
    swapField(m_Encrypt, other->m_Encrypt);
    swapField(m_ParamCount, other->m_ParamCount);
    swapField(m_BodyLen, other->m_BodyLen);
    tagParam tmp[MAX_PARAMS];
    std::memcpy(tmp, m_Params, sizeof m_Params);
    std::memcpy(m_Params, other->m_Params, sizeof m_Params);
    std::memcpy(other->m_Params, tmp, sizeof m_Params);
}
