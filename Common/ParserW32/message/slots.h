// Helpers over the parameter table shared by the message, VARIANT and codec
// code of the library.
#ifndef ZELKPARSER_MESSAGE_SLOTS_H
#define ZELKPARSER_MESSAGE_SLOTS_H

#include <cstdint>

#include "ZelkParser.h"
#include "platform/platform.h"
#include "runtime/pools.h"

namespace zelk::message {

// Values of CParser::m_Direction.
constexpr int kDirectionNone = 0;
constexpr int kDirectionOut = 1;
constexpr int kDirectionIn = 2;

// Size of a file-name block, terminator included: the room of every path the
// library keeps (the temp path, a received file's name made under it).
constexpr uint32_t kNameBlockSize = static_cast<uint32_t>(zelk::platform::kPathRoom);

// A PT_STR block of Value bytes is allocated one byte longer and holds a zero
// byte behind them, so that a string received from a peer is terminated even
// when the peer's bytes are not, while Value, and so the wire, stays as sent.
constexpr uint32_t StrBlockSize(uint32_t value) { return value + 1; }

// A file slot keeps in Data, in place of a block, the length of its contents
// on the wire: the length announced for a received file, the length the
// header's body length counted for a file being sent.
inline uint32_t FileLengthOf(const CParser::tagParam& slot) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot.Data));
}
inline unsigned char* FileLengthField(uint32_t length) {
    return reinterpret_cast<unsigned char*>(static_cast<uintptr_t>(length));
}

// A VARIANT slot keeps in FileName, in place of a name, the native SAFEARRAY
// descriptor its array blob is viewed through (message/variant.cpp makes it
// on first use): null until one is made. Only these three reach it.
inline unsigned char* VariantViewOf(const CParser::tagParam& slot) {
    return reinterpret_cast<unsigned char*>(slot.FileName);
}
inline void SetVariantView(CParser::tagParam& slot, unsigned char* view) {
    slot.FileName = reinterpret_cast<char*>(view);
}
// Frees the view, when one was made; the next use makes it again.
inline void ReleaseVariantView(CParser::tagParam& slot) {
    runtime::FreeMemory(slot.FileName);
    slot.FileName = nullptr;
}

// The slot's only reference is its value block (Data, Guid, Str): releasing
// it is one FreeMemory. A VARIANT may also hold a view, a file its name.
constexpr bool OwnsValueBlockOnly(unsigned char type) {
    return type == PT_DATA || type == PT_GUID || type == PT_STR;
}

// The shared empty string: one zero byte owned by the library, handed out in
// place of a missing string. Never written through or freed.
char* SharedEmptyString();

// The first slot in use whose Id is id, or null. Ids outside 0..255 never match.
CParser::tagParam* FindFirst(CParser::tagParam* params, unsigned count, int id);

// Releases every block that the slot owns (the value block of a data-like
// slot, the name block of a file slot, the native view a VARIANT slot may
// carry in FileName) and clears the references and the length, so that
// nothing released can be reached again. Type and Id stay. Open files are not
// touched.
void ReleaseSlot(CParser::tagParam& slot);

// Copies src into dst with blocks of dst's own. Open files and VARIANT views
// are not copied. False when a block could not be allocated; dst is then
// left empty (Type 0, nothing owned).
bool CopySlot(CParser::tagParam& dst, const CParser::tagParam& src);

// The library's own reach into a message's private state.
struct CParserInternals {
    // Closes the files that a stream holds open in the file slots: the host's
    // file being sent is only closed; a received file that did not arrive
    // whole is deleted and its name released.
    static void CloseStreamFiles(CParser& parser);
    // A stream under way (a step between the header and the end) cannot go
    // on once its parameters are released, removed or exchanged: its files
    // are closed as above and its step becomes STEP_ERROR. Nothing happens
    // to an idle, finished or failed message.
    static void FailStreamInProgress(CParser& parser);
    // The directory for the object's received files. An object starts with
    // an empty m_TempPath, which stands for the system's temporary directory:
    // that is looked up here, on first use, and kept. Null when no directory
    // can be had (nothing is to be created at the root instead).
    static const char* TempPath(CParser& parser);
    // An Add may go ahead: no stream is under way (ZELK_E_STATE otherwise;
    // the decoder fills the table itself) and the table has room
    // (ZELK_E_TABLE_FULL otherwise). A refusal records its reason.
    static bool MayAdd(CParser& parser);
    // Stores a whole slot at the end of the table and counts it.
    static void Append(CParser& parser, const CParser::tagParam& slot);
    // A message is being streamed out or in: between its first bytes and
    // its end or failure.
    static bool StreamUnderWay(const CParser& parser);
    // Records why the last call failed or was refused, and where in the
    // message the failing field starts (0 when no bytes were being read).
    static void SetError(CParser& parser, int code, uint32_t offset = 0) {
        parser.m_Error = code;
        parser.m_ErrorOffset = offset;
    }
    static void ClearError(CParser& parser) { SetError(parser, ZELK_E_NONE); }
    // A Get call handed a null out-argument: refused, nothing written.
    static int RefuseNullOutput(CParser& parser) {
        SetError(parser, ZELK_E_BAD_ARGUMENT);
        return 0;
    }
    // One reset for each part of the state, which Init, both Resets, the
    // destructor and FreeParser are made of. ClearMessage: header fields and the recorded
    // failure. RewindStream: the streaming state back to idle (step,
    // counters, lengths, direction; the blocks and their rooms stay).
    // ReleaseStreamBlocks: the enciphered block freed, and the piece unless
    // keepSmallPiece is set and it is no larger than a stream buffer.
    // ReleaseTable: every slot's blocks freed and the table emptied (count
    // 0); open files are CloseStreamFiles' to close first.
    static void ClearMessage(CParser& parser);
    static void RewindStream(CParser& parser);
    static void ReleaseStreamBlocks(CParser& parser, bool keepSmallPiece);
    static void ReleaseTable(CParser& parser);
    // The decoder's state machine (codec/decoder.cpp), and the encoder's
    // steps (codec/encoder.cpp).
    struct Decoder;
    struct Encoder;
    // A receive that fails or is abandoned (Reset, or a stream failed as
    // above) leaves the value it was filling with only the bytes that
    // arrived: its length is cut to them (a string keeps its zero behind
    // them), so that no getter or copy shows bytes the peer never sent.
    static void TrimUnreceived(CParser& parser);
};

// Inline: Init, both Resets and FreeParser are made of these.
inline void CParserInternals::ClearMessage(CParser& parser) {
    parser.m_Cmd = 0;
    parser.m_Seq = 0;
    parser.m_Encrypt = 0;
    parser.m_ParamCount = 0;
    parser.m_BodyLen = 0;
    parser.m_Error = ZELK_E_NONE;
    parser.m_ErrorOffset = 0;
}

inline void CParserInternals::RewindStream(CParser& parser) {
    parser.m_Step = STEP_IDLE;
    parser.m_PieceLen = 0;
    parser.m_StageLen = 0;
    parser.m_BlockLen = 0;
    parser.m_InOffset = 0;
    parser.m_ValueDone = 0;
    parser.m_ValueLength = 0;
    parser.m_ParamIndex = 0;
    parser.m_NeedReturn = 1;
    parser.m_Direction = kDirectionNone;
    parser.m_FileLen = 0;
}

inline void CParserInternals::ReleaseStreamBlocks(CParser& parser, bool keepSmallPiece) {
    // Most objects hold neither block (or keep their piece): the tests
    // spare them the calls and the stores.
    parser.m_PieceLen = 0;
    if (parser.m_Piece != nullptr &&
        (!keepSmallPiece || parser.m_PieceSize > static_cast<uint32_t>(STREAM_BUFFER_SIZE))) {
        runtime::FreeMemory(parser.m_Piece);
        parser.m_Piece = nullptr;
        parser.m_PieceSize = 0;
    }
    if (parser.m_Block != nullptr) {  // (without one, its length and room are 0)
        runtime::FreeMemory(parser.m_Block);
        parser.m_Block = nullptr;
        parser.m_BlockLen = 0;
        parser.m_BlockSize = 0;
    }
}

}  // namespace zelk::message

#endif  // ZELKPARSER_MESSAGE_SLOTS_H
