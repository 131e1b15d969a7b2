// The message object: header fields, lifecycle, copying and exchange.
#include <cstring>

#include "ZelkParser.h"
#include "message/slots.h"
#include "platform/platform.h"
#include "runtime/pools.h"

using zelk::message::CParserInternals;
using zelk::runtime::FreeMemory;

using zelk::message::kDirectionIn;
using zelk::message::kDirectionNone;

// Runs on a ParserPool block, which is all zero when fresh and otherwise
// holds what FreeParser left (message/factory.cpp): every member as Init and
// Construct would set it, every slot empty, the key zero, but for the pool's
// link in the first word and m_NeedReturn. So only those two are written
// here, the virtual table pointer by the constructor itself: nothing else is
// cleared a second time for every object.
// The temporary directory is looked up only when a received file or the host
// needs it (CParserInternals::TempPath).
CParser::CParser() { m_NeedReturn = 1; }

// Not run by FreeParser, which releases what the object holds and leaves its
// block as the constructor expects it (message/factory.cpp); it stays because
// the class has always had it.
CParser::~CParser() {
    Reset(0);
    CParserInternals::ReleaseStreamBlocks(*this, false);  // the piece Reset(0) may keep
}

// The constructor's work, for a ParserPool block (see the constructor). The
// constructor does it itself rather than call this through the library's
// exported names.
void CParser::Construct() { m_NeedReturn = 1; }

// Header and streaming state, on an object that holds no block (the copy
// constructor's, which clears the parameter table itself).
void CParser::Init() {
    m_Piece = nullptr;
    m_PieceSize = 0;
    m_Block = nullptr;
    m_BlockSize = 0;
    CParserInternals::ClearMessage(*this);
    CParserInternals::RewindStream(*this);
}

void CParserInternals::ReleaseTable(CParser& parser) {
    // Slots past the count are always empty: construction clears them all,
    // and whatever shortens the table clears the slot it leaves. So clearing
    // each counted slot as its blocks go back empties the table, in the one
    // walk (no 3 KiB clear per message, and no second pass over the slots).
    // A slot that refers to nothing (a scalar, an empty value) has both
    // references null and is only cleared: most slots of a command are.
    CParser::tagParam* slot = parser.m_Params;
    CParser::tagParam* const end = slot + parser.m_ParamCount;
    for (; slot != end; ++slot) {
        if (slot->Data != nullptr || slot->FileName != nullptr) {
            if (zelk::message::OwnsValueBlockOnly(slot->Type)) {
                FreeMemory(slot->Data);
            } else {
                zelk::message::ReleaseSlot(*slot);
            }
        }
        *slot = CParser::tagParam{};
    }
    parser.m_ParamCount = 0;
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
    static_assert(sizeof m_TempPath == zelk::platform::kPathRoom &&
                      zelk::message::kNameBlockSize == zelk::platform::kPathRoom,
                  "the temp path, and the names made under it, have one room");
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
    if (!zelk::IsDataLikeCode(slot.Type) || parser.m_ValueDone >= parser.m_ValueLength) return;
    // Its length is already what arrived, and a string has its zero behind
    // it; an empty value has no block.
    if (parser.m_ValueDone == 0) {
        FreeMemory(slot.Data);
        slot.Data = nullptr;
    }
    if (slot.Type == PT_VARIANT) {
        zelk::message::ReleaseVariantView(slot);  // made from the value before it was cut
    }
}

void CParserInternals::CloseStreamFiles(CParser& parser) {
    // Only a stream at its records holds a file open or a value half
    // received: each step closes a finished file before it moves on, and
    // every failure closes the files as it ends the stream.
    if (parser.m_Step != STEP_PARAM_HEAD && parser.m_Step != STEP_PARAM_VALUE) return;
    if (parser.m_Direction == kDirectionIn) TrimUnreceived(parser);
    for (unsigned i = 0; i < parser.m_ParamCount; ++i) {
        CParser::tagParam& slot = parser.m_Params[i];
        if (slot.Type != PT_FILE || slot.Value == zelk::platform::kNoFile) continue;
        const auto& files = zelk::platform::Files();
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
    // A file an unfinished stream holds open is closed, and deleted when it
    // was being received; nothing is left to fail, so no stream is marked.
    CParserInternals::CloseStreamFiles(*this);
    if (keepMessage != 0) {
        CParserInternals::ReleaseStreamBlocks(*this, false);
        CParserInternals::RewindStream(*this);
        return;
    }
    // A piece no larger than a stream buffer stays for the object's next
    // message, which is usually of the same size: an object kept for a
    // stream of messages then takes and gives back no block for it.
    CParserInternals::ReleaseStreamBlocks(*this, true);
    CParserInternals::ReleaseTable(*this);
    CParserInternals::ClearMessage(*this);
    CParserInternals::RewindStream(*this);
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
