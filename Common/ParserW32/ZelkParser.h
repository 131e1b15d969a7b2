// ZelkParser: build, serialise, parse and inspect the messages of a binary
// command protocol.
//
// One CParser object holds one message: an 11-byte header (command code,
// sequence number, encrypt flag, parameter count, body length) and up to 128
// typed parameters, each tagged with a one-byte id chosen by the host.
//
//   CParser* p = AllocParser();
//   p->SetHeader(0x0102, 7, 0);
//   p->AddByteParam(1, 0x2A);
//   p->AddStrParam(4, "hi");
//   unsigned char* piece; int len;
//   for (;;) {                                   // sending
//       int step = p->StreamOut(&piece, &len);
//       if (step == STEP_ERROR) break;           // abandon, Reset before reuse
//       send(piece, len);
//       if (step == STEP_DONE) break;
//   }
//   FreeParser(p);
//
//   CParser* q = AllocParser();                  // receiving
//   int used;
//   int step = q->StreamInEx(chunk, chunkLen, &used);
//   // STEP_DONE: read the message; chunk + used starts the next one.
//   // STEP_ERROR: the message is lost; Reset(0) and resynchronise.
//   // anything else: feed the next chunk.
//
// Threads: the library starts none and locks no object. One object serves one
// thread at a time; different objects may be used on different threads at
// once (they share only the library's memory pools, which lock themselves).
//
// Widths: every length and body size, at this interface and on the wire, is a
// 32-bit value whatever the data model. ZELK_ULONG spells it: `unsigned long`
// on Windows, where that is 32 bits, and uint32_t elsewhere.
//
// Nothing is logged and nothing throws. Get... calls return 1 when a parameter
// of the asked type was found and 0 otherwise; streaming calls return the step
// reached, STEP_ERROR (-1) being their failure report. Why a call failed or
// was refused: GetErrorCode, GetErrorOffset and ZelkErrorText.
#ifndef ZELKPARSER_H
#define ZELKPARSER_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ZelkTypes.h"

// One export macro for the whole interface.
#if defined(ZELKPARSER_STATIC)
#  define ZELK_API
#elif defined(_WIN32)
#  if defined(ZELKPARSER_BUILDING)
#    define ZELK_API __declspec(dllexport)
#  else
#    define ZELK_API __declspec(dllimport)
#  endif
#else
#  define ZELK_API __attribute__((visibility("default")))
#endif

// GUID and VARIANT, as zelk::ole::GUID and zelk::ole::VARIANT on every
// platform. On Windows they are the platform's own (<oleauto.h>). Elsewhere
// they come with the library's OLE Automation layer, which keeps all its
// names in zelk::ole unless the host defines ZELK_OLE_GLOBAL_NAMES (see
// platform/oleauto.h), so that a host's own LONG, GUID or VARIANT does not
// meet ours.
#if defined(_WIN32)
#  include <windows.h>
#  include <oleauto.h>
namespace zelk::ole {
using ::GUID;
using ::VARIANT;
}  // namespace zelk::ole
#else
#  include "platform/oleauto.h"
#endif

#if defined(_WIN32)
typedef unsigned long ZELK_ULONG;
#else
typedef uint32_t ZELK_ULONG;
#endif
static_assert(sizeof(ZELK_ULONG) == 4, "lengths are 32-bit at the interface");

// ZelkParser_c.h declares the same constants, with the same types, for a C++
// host that includes it alone; whichever header comes first declares them.
#if !defined(ZELKPARSER_C_CONSTANTS)
#define ZELKPARSER_C_CONSTANTS
// Parameter type codes; ZelkTypes.h describes each type (shape, sizes, name).
// 16 to 19 are the data-like types: a length and a block.
constexpr unsigned char PT_BYTE = zelk::CodeOf(zelk::ParamType::Byte);
constexpr unsigned char PT_WORD = zelk::CodeOf(zelk::ParamType::Word);
constexpr unsigned char PT_DWORD = zelk::CodeOf(zelk::ParamType::DWord);
constexpr unsigned char PT_DATA = zelk::CodeOf(zelk::ParamType::Data);
constexpr unsigned char PT_VARIANT = zelk::CodeOf(zelk::ParamType::Variant);
constexpr unsigned char PT_GUID = zelk::CodeOf(zelk::ParamType::Guid);
constexpr unsigned char PT_STR = zelk::CodeOf(zelk::ParamType::Str);
constexpr unsigned char PT_FILE = zelk::CodeOf(zelk::ParamType::File);

// Streaming steps, returned by GetStep and by the streaming calls.
constexpr int STEP_ERROR = -1;
constexpr int STEP_IDLE = 0;
constexpr int STEP_CIPHER = 1;        // receiving only: collecting an enciphered body
constexpr int STEP_PARAM_HEAD = 4;
constexpr int STEP_PARAM_VALUE = 5;
constexpr int STEP_DONE = 10;

// Sizes and limits of the format.
constexpr int MESSAGE_HEADER_SIZE = 11;
constexpr int MAX_PARAMS = 128;
constexpr ZELK_ULONG MAX_BODY_LEN = 1024000;
constexpr int STREAM_BUFFER_SIZE = 4096;

// Reasons for the last failure or refusal, from GetErrorCode; ZelkErrorText
// gives each a short sentence. The numbers are part of the interface.
constexpr int ZELK_E_NONE = 0;
constexpr int ZELK_E_TABLE_FULL = 1;        // an Add with 128 parameters present
constexpr int ZELK_E_TOO_LONG = 2;          // a value or body beyond the format's limits
constexpr int ZELK_E_NO_MEMORY = 3;
constexpr int ZELK_E_BAD_ARGUMENT = 4;      // a null pointer or a length out of range
constexpr int ZELK_E_STATE = 5;             // a call the object's state does not allow
constexpr int ZELK_E_FILE_OPEN = 6;         // a file to send cannot be opened or sized
constexpr int ZELK_E_FILE_READ = 7;
constexpr int ZELK_E_FILE_CHANGED = 8;      // shorter or longer than when its length was sent
constexpr int ZELK_E_FILE_CREATE = 9;       // a received file cannot be created
constexpr int ZELK_E_FILE_WRITE = 10;
constexpr int ZELK_E_BAD_START = 11;        // the first byte is not the start byte
constexpr int ZELK_E_BAD_COUNT = 12;        // a parameter count above 128
constexpr int ZELK_E_BAD_TYPE = 13;         // a record of no known type
constexpr int ZELK_E_BAD_LENGTH = 14;       // a length that overruns the body or the limits
constexpr int ZELK_E_BAD_CIPHER = 15;       // an enciphered block failing its checks
constexpr int ZELK_E_SHORT_BODY = 16;       // the body ends before its records
constexpr int ZELK_E_BUFFER_TOO_SMALL = 17; // StreamOutHere: the message does not fit
constexpr int ZELK_E_BAD_VALUE = 18;        // a value its type cannot carry (a VARIANT)
constexpr int ZELK_E_INTERRUPTED = 19;      // the stream's parameters were taken away
constexpr int ZELK_E_LONG_BODY = 20;        // the body goes on after its last record
constexpr int ZELK_E_FILE_ENCIPHERED = 21;  // a file parameter in an enciphered message
#endif  // ZELKPARSER_C_CONSTANTS

namespace zelk::message {
struct CParserInternals;  // the library's own reach into the object
}

class ZELK_API CParser {
public:
    // One parameter slot. What each field holds depends on Type:
    //   PT_BYTE/PT_WORD/PT_DWORD  Value: the value.
    //   PT_DATA/PT_STR/PT_GUID/PT_VARIANT
    //                             Value: length of the block; Data: the block
    //                             (null when the length is 0).
    //   PT_FILE                   FileName: the name block; Value: the open file
    //                             while its contents stream; Data: for a received
    //                             file, its length as announced on the wire.
    struct tagParam {
        unsigned char Type;
        unsigned char Id;
        ZELK_ULONG Value;
        unsigned char* Data;
        char* FileName;
    };

    // Copying gives the target its own copies of the header, of every
    // parameter block, of the key, the need-return flag and the temp path.
    // The copy's streaming state starts idle with no stream buffer: an open
    // file or a half-streamed buffer cannot belong to two objects. Assignment
    // releases what the target held before. A block that cannot be allocated
    // ends the copy of the table there: the target then holds the parameters
    // copied so far.
    // The copy constructor is public because the library has always exported
    // it, but a host cannot use it: the destructor is private and FreeParser
    // takes only objects from AllocParser, so a copy made with it (on the
    // stack, or by new) can never be destroyed. Copy into an object of the
    // library's instead: `CParser* copy = AllocParser(); *copy = *p;`, which
    // is what zelk_clone does.
    CParser(const CParser& other);
    CParser& operator=(const CParser& other);

    // ---- header -------------------------------------------------------------
    unsigned short GetCmd();
    void SetCmd(unsigned short cmd);
    unsigned short GetSeq();
    void SetSeq(unsigned short seq);
    unsigned char GetEncrypt();               // the stored value, not reduced to 0/1
    void SetEncrypt(unsigned char encrypt);
    unsigned char GetParamCount();
    // Sets command, sequence and flag; the parameter count and body length stay.
    void SetHeader(unsigned short cmd, unsigned short seq, unsigned char encrypt);
    // Note the order and the middle output: the parameter count, not the flag.
    // Null outputs are skipped.
    void GetHeader(unsigned short* cmd, unsigned char* paramCount, unsigned short* seq);
    int HaveData();                           // 1 when the command code is not 0
    // Body length of the last message streamed out or received; for an
    // enciphered message, the enciphered length.
    ZELK_ULONG GetBodyLen();
    int GetStep();
    void SetNeedReturn(int needReturn);       // stored only; never travels
    int IsNeedReturn();
    // Directory for received files; at most 259 characters are kept. The default
    // is the system's temporary directory, ending with the path separator; an
    // empty path asks for it again. Null is refused (ZELK_E_BAD_ARGUMENT),
    // keeping the path that was set.
    void SetTempPath(const char* path);

    // keepMessage != 0: release the stream buffer and rewind the stream, keeping
    // the message, so that it can be streamed out again from its header.
    // keepMessage == 0: also clear the message (the key and temp path stay).
    // Either way a file that an unfinished stream holds open is closed; a
    // received file whose contents did not arrive whole is deleted.
    void Reset(int keepMessage);
    // Releases every parameter block. The slots stay counted, each with its
    // type and id and an empty value (no block, length 0), so that nothing
    // released can be reached or released again.
    // FreeParams, RemoveParam and Exchange fail a stream under way on the
    // object (or objects) whose parameters they take away: its next
    // streaming call gives STEP_ERROR.
    void FreeParams();
    // Swaps header and parameter table with other; streams, keys, flags and
    // temp paths stay with their objects.
    void Exchange(CParser* other);

    // ---- typed parameters ---------------------------------------------------
    // Each Add appends one slot, or adds nothing and records why (GetErrorCode):
    //   ZELK_E_STATE         a stream is under way on the object (from its
    //                        first bytes out or in to its end or failure)
    //   ZELK_E_TABLE_FULL    128 parameters are present
    //   ZELK_E_BAD_ARGUMENT  AddDataParam: null data with a length above 0;
    //                        AddFileParam: a null name; AddVariantParam: a
    //                        null VARIANT
    //   ZELK_E_TOO_LONG      a value no receiver takes: data above
    //                        MAX_BODY_LEN bytes, a string whose bytes with
    //                        their terminator are more, a VARIANT whose blob is
    //   ZELK_E_BAD_VALUE     AddVariantParam: a refused VARIANT (below)
    //   ZELK_E_NO_MEMORY     the value's block cannot be allocated
    // A successful Add leaves the recorded reason as it was. Ids need not be
    // unique: lookups take the first slot with the id, and fail when that
    // slot has another type. A Get... call that finds or misses records
    // nothing (a miss is an answer, not a failure); one handed a null
    // out-argument gives 0, writes nothing and records ZELK_E_BAD_ARGUMENT
    // (GetDataParam's length alone may be null: it is then not given).
    void AddByteParam(unsigned char id, unsigned char value);
    void AddWordParam(unsigned char id, unsigned short value);
    void AddDWordParam(unsigned char id, ZELK_ULONG value);
    void AddDataParam(unsigned char id, const unsigned char* data, ZELK_ULONG length);
    void AddStrParam(unsigned char id, const char* str);             // null: empty string
    void AddGuidParam(unsigned char id, const zelk::ole::GUID& guid);
    void AddFileParam(unsigned char id, const char* fileName);       // not opened until sent

    // Pointers handed out point into the message (or to a shared empty string
    // owned by the library) and stay valid until the parameter is removed or
    // the message cleared; never free or write through them.
    // A value that is still arriving shows only the bytes that have arrived,
    // the same for data, strings, GUIDs and VARIANT blobs: GetDataParam's
    // length counts them (null data while there is none), a string ends
    // behind them, a GUID or VARIANT reads as the blob of that length, and a
    // copy of the object (operator=) takes just those bytes. Each call shows
    // the value as far as it has come; the whole value once the message is
    // STEP_DONE.
    int GetByteParam(unsigned char id, unsigned char* value);         // miss: unchanged
    int GetWordParam(unsigned char id, unsigned short* value);
    int GetDWordParam(unsigned char id, ZELK_ULONG* value);
    int GetDataParam(unsigned char id, unsigned char** data, ZELK_ULONG* length);  // miss: null
    int GetStrParam(unsigned char id, char** str);                    // never null
    int GetGuidParam(unsigned char id, zelk::ole::GUID* guid);        // miss: zero GUID
    int GetFileParam(unsigned char id, char** fileName);              // null for an empty received file
    unsigned char GetParamType(int id);                               // 0: no such id
    void RemoveParam(unsigned char id);                               // the first with the id
    // Lists the parameters in order: index 0 is the first added, or the
    // first to arrive. 1 with the id and type of the parameter at index; 0,
    // both outputs unchanged, when index is below 0 or past the last one.
    // Duplicate ids are listed each at its own place (the Get calls reach
    // only the first). RemoveParam closes the gap: the later ones move down.
    // A message being received, or one whose receive failed or was broken
    // off, lists the records whose head (type, id and, for the data-like
    // types and files, the length) has arrived: the whole ones and the one
    // under way, whose value holds only the bytes that came. GetParamCount,
    // the count its header announced, may then be larger.
    // Null id or type: 0, refused (ZELK_E_BAD_ARGUMENT), nothing changes.
    int GetParamAt(int index, unsigned char* id, unsigned char* type);

    // ---- VARIANT parameters -------------------------------------------------
    // A VARIANT travels as a self-contained byte image: a scalar as itself, a
    // VT_BSTR with its units up to the first zero unit (a null BSTR is the
    // empty string), a VT_ARRAY with its shape and element bytes. Refused,
    // adding nothing: a null pointer; VT_BYREF and every flag but VT_ARRAY;
    // VT_DISPATCH, VT_UNKNOWN, VT_RECORD and the pointer-valued property types
    // (VT_PTR, VT_LPSTR, VT_LPWSTR, VT_BLOB, VT_CLSID, ...); arrays that are
    // null, have no dimension, or hold anything but numbers (strings, objects,
    // VARIANTs, records), or whose cbElements is not their element type's size.
    void AddVariantParam(unsigned char id, const zelk::ole::VARIANT* value);
    // Gives the host its own copies: a new BSTR (SysAllocStringByteLen) or a
    // new array (SafeArrayCreate from the received shape and element type,
    // then the elements), which the host releases with VariantClear. 0, with
    // the VARIANT empty, when the parameter is missing, is not a PT_VARIANT,
    // holds an image that disagrees with itself or with its length (received
    // images are checked whole before use), or when the copy cannot be made.
    // A received blob of a plain kind (neither VT_BSTR nor an array) that is
    // longer than its 16-byte image also gives 0, with the VARIANT holding
    // that image: its type, reserved words and value.
    int GetVariantParam(unsigned char id, zelk::ole::VARIANT* value);
    // Gives views into the message, valid while the parameter stays; never
    // free them, nor VariantClear a VARIANT that holds one. Outcomes:
    //   the parameter                            result  the VARIANT
    //   missing, not a PT_VARIANT, a refused     0       untouched
    //     kind, or a blob that disagrees
    //     with itself or with its length
    //   a plain kind, exactly its 16-byte image  1       the value, a copy
    //   a plain kind with bytes behind its image 0       the image: type,
    //                                                    reserved words, value
    //   a string (VT_BSTR)                       1       bstrVal: a view
    //   an array (VT_ARRAY | type)               1       parray: a view
    //   an array whose view cannot be allocated  0       untouched (nothing
    //                                                    is recorded)
    //   null value                               0       refused
    //                                                    (ZELK_E_BAD_ARGUMENT)
    // The string view points to zero-terminated units inside the message; it
    // is not a real BSTR (the four bytes before it are no length), so only
    // its zero-terminated units may be read. The array view is a descriptor
    // the library makes on first use and keeps with the parameter
    // (FADF_STATIC | FADF_FIXEDSIZE | FADF_HAVEVARTYPE), its pvData pointing
    // at the received elements; it may be locked, read and copied, never
    // destroyed or resized.
    int GetVariantParamEx(unsigned char id, zelk::ole::VARIANT* value);

    // ---- argument lists -----------------------------------------------------
    // Entries: id, type, value arguments; an id whose low 8 bits are 255 ends
    // the list. Each entry is one Add call. Value arguments: PT_BYTE, PT_WORD
    // an int; PT_DWORD a 32-bit unsigned; PT_DATA a pointer, then a 32-bit
    // length; PT_VARIANT a const VARIANT*; PT_GUID a const GUID* (null adds
    // nothing); PT_STR, PT_FILE a const char*. Any other type code takes no
    // value. The table is not emptied first. SetParams ignores its first
    // argument and gives 1 when it reached the end mark, 0 when a C++
    // exception broke the walk off (entries before it stay added). A bad
    // pointer in an entry is no C++ exception and is not caught, on Windows
    // builds either.
    // Each entry's Add records the reason of its refusal, as above; an entry
    // whose type code is no type records ZELK_E_BAD_TYPE, and a PT_GUID entry
    // with a null pointer ZELK_E_BAD_ARGUMENT. The walk goes on after either.
    int SetParams(int reserved, ...);
    void SetHeaderEx(unsigned short cmd, unsigned short seq, unsigned char encrypt, ...);
    void SetHeaderV(unsigned short cmd, unsigned short seq, unsigned char encrypt, va_list args);

    // ---- sending ------------------------------------------------------------
    // Hands out the next piece: at most 4096 bytes for a plain body, the whole
    // message for an enciphered one. The piece lives in the object until the
    // next streaming call, Reset or FreeParser.
    // A piece that a file's contents fill ends in STEP_PARAM_VALUE even when
    // the contents are complete, and so does one that an empty file's head
    // fills; the next call closes the file and goes on (with an empty piece
    // and STEP_DONE after the last parameter).
    // The header counts each file at the size it has at the first call, and
    // the message carries exactly that: a file that is larger or smaller when
    // its record starts, or ends before its counted bytes, fails the stream.
    // On an object that is receiving, the call breaks the receive off as
    // FreeParams would (a partial received file is deleted) and gives -1.
    // Error codes: ZELK_E_STATE (no command code; a call after STEP_DONE;
    // an object that is receiving), ZELK_E_BAD_ARGUMENT (a null out-argument),
    // ZELK_E_FILE_OPEN (a file missing, or not opened or sized at its head),
    // ZELK_E_FILE_READ, ZELK_E_FILE_CHANGED, ZELK_E_TOO_LONG (a file or body
    // beyond its 32-bit length field; an enciphered body above MAX_BODY_LEN),
    // ZELK_E_FILE_ENCIPHERED, ZELK_E_NO_MEMORY, ZELK_E_INTERRUPTED (the
    // stream's parameters were released, removed or exchanged). A call on a
    // failed stream keeps the reason it failed; STEP_DONE clears it.
    int StreamOut(unsigned char** data, int* length);
    // Streams the whole message into buffer; returns its length, or -1.
    // Error codes: those of StreamOut, ZELK_E_BAD_ARGUMENT (a null buffer),
    // ZELK_E_BUFFER_TOO_SMALL, ZELK_E_TOO_LONG (2^31 bytes or more, which the
    // result cannot report).
    int StreamOutHere(unsigned char* buffer, ZELK_ULONG size);
    // Plain body size + 43: enough room for either path, whenever that sum
    // fits 32 bits. 0 when it does not (ZELK_E_TOO_LONG) or a named file is
    // missing (ZELK_E_FILE_OPEN); StreamOutHere fails on a buffer of 0 bytes,
    // as it would anyway. A size is no failure and leaves the code as it was.
    ZELK_ULONG GuessMaxSize();

    // ---- receiving ----------------------------------------------------------
    // used (required) receives the number of bytes of the chunk taken: at
    // most 4096, less the bytes of a split field held from the call before
    // (an enciphered message: at most up to its end); on STEP_DONE the rest
    // of the chunk starts the next message. A message may start in any
    // object that is not streaming out: parameters it still holds (a table
    // the host built, a message kept by Reset(1)) are released first, as
    // Reset(0) releases them (the files they name stay untouched). An object
    // that is streaming out takes nothing and gives -1. After STEP_DONE or
    // STEP_ERROR every call takes nothing and gives -1 until the object is
    // reset; the received message stays readable, and a value that stopped
    // short (in a failed message, or one abandoned by Reset(1) or Exchange)
    // holds only the bytes that arrived. On STEP_ERROR the message is lost (a
    // received file that did not arrive whole is deleted); the decoder never
    // searches for the next start byte.
    // Reasons it gives, with the offset of the failing field from the start
    // byte (inside an enciphered message, in the deciphered body, which
    // counts from 11 as if it followed the header):
    //   ZELK_E_BAD_ARGUMENT  null data or used, length below 1; offset 0 (nothing else changes)
    //   ZELK_E_STATE         a call after STEP_DONE or STEP_ERROR, or while streaming out; offset 0
    //   ZELK_E_BAD_START     the first byte is not 0x02; offset 0
    //   ZELK_E_BAD_COUNT     more than 128 parameters; offset 6
    //   ZELK_E_TOO_LONG      an enciphered body above MAX_BODY_LEN (offset 7), or a
    //                        data-like value above it (its length field: record + 2)
    //   ZELK_E_BAD_TYPE      a type code outside the table; the record
    //   ZELK_E_BAD_CIPHER    the enciphered block fails its checks; offset 11
    //   ZELK_E_SHORT_BODY    a deciphered body ends before its records; the record
    //                        or value it ends in
    //   ZELK_E_BAD_LENGTH    a value runs past the end of a deciphered body; record + 2
    //   ZELK_E_FILE_CREATE   a received file cannot be named or created; the record
    //   ZELK_E_FILE_WRITE    a received file cannot be written; its value (record + 6)
    //   ZELK_E_NO_MEMORY     11 for an enciphered body, else the record or value that
    //                        needed the block (a split header needs none)
    // A message that completes clears the reason. A plain body's length is
    // not checked against its records, and bytes behind the last record of a
    // deciphered body are ignored, so receiving never gives ZELK_E_LONG_BODY.
    int StreamIn(unsigned char* data, int length, int* used);
    // StreamIn repeated over one chunk until it is used up or the message ends
    // (never repeating a call that took nothing); used may be null.
    int StreamInEx(unsigned char* data, int length, int* used);
    // The chunk is only read: hosts holding const bytes call these, and a
    // null literal picks the null overload rather than neither.
    int StreamIn(const unsigned char* data, int length, int* used);
    int StreamInEx(const unsigned char* data, int length, int* used);
    int StreamIn(std::nullptr_t data, int length, int* used);
    int StreamInEx(std::nullptr_t data, int length, int* used);

    // ---- body cipher --------------------------------------------------------
    // Copies 16 bytes. Null is refused (ZELK_E_BAD_ARGUMENT), keeping the key.
    void SetKey(const unsigned char* key);
    void SetKey(unsigned char* key);
    void SetKey(std::nullptr_t key);

    // ---- why it failed ------------------------------------------------------
    // The reason for the last failure or refusal (ZELK_E_NONE when there was
    // none since Reset(0) or since the last message completed), and, where
    // bytes were being read, the offset in the message (from its start byte)
    // at which the failing field starts; 0 otherwise.
    int GetErrorCode();
    ZELK_ULONG GetErrorOffset();

private:
    friend ZELK_API CParser* AllocParser();
    friend ZELK_API void FreeParser(CParser* parser);
    friend struct zelk::message::CParserInternals;

    CParser();
    virtual ~CParser();
    void Construct();
    void Init();

    // No caller inside the library any more; they stay because the DLL has
    // always exported them (every member of the class is exported) and
    // removing them would remove those names from it.
    int CalcBodySize();
    int GetParamSize(tagParam* param);
    int ProduceBuffer();
    int FillBuffer(unsigned char* data, int length);
    int ParseBuffer();

    unsigned short m_Cmd;
    unsigned short m_Seq;
    unsigned char m_Encrypt;
    unsigned char m_ParamCount;
    ZELK_ULONG m_BodyLen;
    tagParam m_Params[MAX_PARAMS];
    // Sending: the piece StreamOut hands out (a plain stream's buffer, or a
    // whole enciphered message), the bytes in it and its room.
    unsigned char* m_Piece;
    ZELK_ULONG m_PieceLen;
    ZELK_ULONG m_PieceSize;
    // Receiving: the first bytes of a field split between chunks.
    unsigned char m_Stage[16];
    ZELK_ULONG m_StageLen;
    // Receiving an enciphered message: the block it is collected in, header
    // and body, then its deciphered body; the bytes held and its room.
    unsigned char* m_Block;
    ZELK_ULONG m_BlockLen;
    ZELK_ULONG m_BlockSize;
    // Receiving: the offset of the next byte from the start byte (inside an
    // enciphered message, in the deciphered body, counted from 11).
    ZELK_ULONG m_InOffset;
    ZELK_ULONG m_ValueDone;
    // Length announced for the value being received; the slot's own length
    // counts what has arrived (m_ValueDone) until the value is whole.
    ZELK_ULONG m_ValueLength;
    ZELK_ULONG m_ParamIndex;
    int m_Step;
    unsigned char m_Key[16];
    int m_NeedReturn;
    char m_TempPath[260];

    // Which way the current stream runs (0 none, 1 out, 2 in), so that Reset
    // knows whether an open file is the host's file being sent or a received
    // file that must be deleted when it did not arrive whole.
    int m_Direction;
    // Length written into the head of the file record being sent: exactly that
    // many bytes follow, whatever the file does meanwhile.
    ZELK_ULONG m_FileLen;

    int m_Error;
    ZELK_ULONG m_ErrorOffset;
};

// A new, empty message object, or null when none can be had.
ZELK_API CParser* AllocParser();
// Clears the object (Reset(0)), wipes its key and gives it back. Null is
// ignored.
ZELK_API void FreeParser(CParser* parser);
// Returns free memory of the library's general pool to the system; live
// objects and blocks are untouched.
ZELK_API void ShrinkMemory();
// A short English sentence for an error code; unknown codes get one too.
ZELK_API const char* ZelkErrorText(int code);

#if defined(__has_include)
#  if __has_include(<memory>)
#    define ZELK_HAVE_PARSER_PTR 1
#  endif
#else
#  define ZELK_HAVE_PARSER_PTR 1
#endif
#if defined(ZELK_HAVE_PARSER_PTR)
#include <memory>

namespace zelk {

// Owns a message object: FreeParser when it goes. (Left out only where no
// C++ library is at hand.)
//   zelk::ParserPtr p = zelk::MakeParser();
//   if (!p) ...;                      // no object could be had
struct ParserDeleter {
    void operator()(CParser* parser) const noexcept { FreeParser(parser); }
};
using ParserPtr = std::unique_ptr<CParser, ParserDeleter>;
inline ParserPtr MakeParser() { return ParserPtr(AllocParser()); }

}  // namespace zelk
#endif

#endif  // ZELKPARSER_H
