/* ZelkParser's C interface: the whole library for any host that can call C
 * (C itself, or another language through its foreign-function layer).
 *
 * Valid C99 and C++. It includes only <stddef.h> and <stdint.h>; the Windows
 * and OLE Automation types it names appear only as pointers to their struct
 * tags, so it compiles without <windows.h>.
 *
 * Every C++ call has its C twin: CParser::Name(args) is zelk_name(p, args)
 * with the same arguments, widths and result (SetHeader is zelk_set_header,
 * AddDWordParam zelk_add_dword_param, StreamInEx zelk_stream_in_ex), and the
 * same meaning: ZelkParser.h says what each one does. A pointer the library
 * only reads is const here.
 *
 *   ZelkParser* p = zelk_alloc();
 *   zelk_set_header(p, 0x0102, 7, 0);
 *   zelk_add_byte_param(p, 1, 0x2A);
 *   zelk_add_str_param(p, 4, "hi");
 *   unsigned char* piece; int len;
 *   for (;;) {
 *       int step = zelk_stream_out(p, &piece, &len);
 *       if (step == STEP_ERROR) break;
 *       send(piece, len);
 *       if (step == STEP_DONE) break;
 *   }
 *   zelk_free(p);
 *
 * ZelkParser is the very object that the C++ interface calls CParser: a C++
 * host may cast a ZelkParser* to a CParser* and back, and mix the two
 * interfaces on one object. Objects come from zelk_alloc (or zelk_clone) and
 * go back through zelk_free.
 *
 * The VARIANT and GUID arguments are the platform's: on Windows the struct
 * tagVARIANT and struct _GUID of <oleauto.h>; elsewhere the library's own
 * zelk::ole::VARIANT and zelk::ole::GUID (ZelkParser.h, platform/oleauto.h),
 * which have the same layout, so a C++ host there casts its pointers, and a
 * C host builds them with the zelk_ole_* calls at the end of this header.
 */
#ifndef ZELKPARSER_C_H
#define ZELKPARSER_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZELKPARSER_STATIC)
#  define ZELK_CAPI
#elif defined(_WIN32)
#  if defined(ZELKPARSER_BUILDING)
#    define ZELK_CAPI __declspec(dllexport)
#  else
#    define ZELK_CAPI __declspec(dllimport)
#  endif
#else
#  define ZELK_CAPI __attribute__((visibility("default")))
#endif

#if defined(_WIN32)
#  define ZELK_CALL __cdecl
#else
#  define ZELK_CALL
#endif

/* The argument list of the _v calls: the compiler's own va_list type, named
 * without <stdarg.h>; a host passes its va_list. */
#if defined(__GNUC__) || defined(__clang__)
typedef __builtin_va_list zelk_va_list;
#elif defined(_MSC_VER)
typedef char* zelk_va_list;
#else
#  include <stdarg.h>
typedef va_list zelk_va_list;
#endif

/* Every length and body size, here and on the wire, is a 32-bit value
 * whatever the data model: unsigned long on Windows, uint32_t elsewhere. */
#if defined(_WIN32)
typedef unsigned long ZELK_ULONG;
#else
typedef uint32_t ZELK_ULONG;
#endif

/* ---- constants ------------------------------------------------------------
 * The same names and numbers in both languages; in C++ with the types that
 * ZelkParser.h gives them, and declared by whichever of the two headers comes
 * first. */
#if defined(__cplusplus)
#if !defined(ZELKPARSER_C_CONSTANTS)
#define ZELKPARSER_C_CONSTANTS

/* Parameter type codes. 16 to 19 are the data-like types: a length and a block. */
constexpr unsigned char PT_BYTE = 1;
constexpr unsigned char PT_WORD = 2;
constexpr unsigned char PT_DWORD = 3;
constexpr unsigned char PT_DATA = 16;
constexpr unsigned char PT_VARIANT = 17;
constexpr unsigned char PT_GUID = 18;
constexpr unsigned char PT_STR = 19;
constexpr unsigned char PT_FILE = 20;

/* Streaming steps, returned by GetStep and by the streaming calls. */
constexpr int STEP_ERROR = -1;
constexpr int STEP_IDLE = 0;
constexpr int STEP_CIPHER = 1;        /* receiving only: collecting an enciphered body */
constexpr int STEP_PARAM_HEAD = 4;
constexpr int STEP_PARAM_VALUE = 5;
constexpr int STEP_DONE = 10;

/* Sizes and limits of the format. */
constexpr int MESSAGE_HEADER_SIZE = 11;
constexpr int MAX_PARAMS = 128;
constexpr ZELK_ULONG MAX_BODY_LEN = 1024000;
constexpr int STREAM_BUFFER_SIZE = 4096;

/* Reasons for the last failure or refusal, from GetErrorCode; ZelkErrorText
 * gives each a short sentence. The numbers are part of the interface. */
constexpr int ZELK_E_NONE = 0;
constexpr int ZELK_E_TABLE_FULL = 1;        /* an Add with 128 parameters present */
constexpr int ZELK_E_TOO_LONG = 2;          /* a value or body beyond the format's limits */
constexpr int ZELK_E_NO_MEMORY = 3;
constexpr int ZELK_E_BAD_ARGUMENT = 4;      /* a null pointer or a length out of range */
constexpr int ZELK_E_STATE = 5;             /* a call the object's state does not allow */
constexpr int ZELK_E_FILE_OPEN = 6;         /* a file to send cannot be opened or sized */
constexpr int ZELK_E_FILE_READ = 7;
constexpr int ZELK_E_FILE_CHANGED = 8;      /* shorter or longer than when its length was sent */
constexpr int ZELK_E_FILE_CREATE = 9;       /* a received file cannot be created */
constexpr int ZELK_E_FILE_WRITE = 10;
constexpr int ZELK_E_BAD_START = 11;        /* the first byte is not the start byte */
constexpr int ZELK_E_BAD_COUNT = 12;        /* a parameter count above 128 */
constexpr int ZELK_E_BAD_TYPE = 13;         /* a record of no known type */
constexpr int ZELK_E_BAD_LENGTH = 14;       /* a length that overruns the body or the limits */
constexpr int ZELK_E_BAD_CIPHER = 15;       /* an enciphered block failing its checks */
constexpr int ZELK_E_SHORT_BODY = 16;       /* the body ends before its records */
constexpr int ZELK_E_BUFFER_TOO_SMALL = 17; /* StreamOutHere: the message does not fit */
constexpr int ZELK_E_BAD_VALUE = 18;        /* a value its type cannot carry (a VARIANT) */
constexpr int ZELK_E_INTERRUPTED = 19;      /* the stream's parameters were taken away */
constexpr int ZELK_E_LONG_BODY = 20;        /* the body goes on after its last record */
constexpr int ZELK_E_FILE_ENCIPHERED = 21;  /* a file parameter in an enciphered message */
#endif /* ZELKPARSER_C_CONSTANTS */

#else

enum {
    PT_BYTE = 1,
    PT_WORD = 2,
    PT_DWORD = 3,
    PT_DATA = 16,
    PT_VARIANT = 17,
    PT_GUID = 18,
    PT_STR = 19,
    PT_FILE = 20
};

enum {
    STEP_ERROR = -1,
    STEP_IDLE = 0,
    STEP_CIPHER = 1,
    STEP_PARAM_HEAD = 4,
    STEP_PARAM_VALUE = 5,
    STEP_DONE = 10
};

enum {
    MESSAGE_HEADER_SIZE = 11,
    MAX_PARAMS = 128,
    MAX_BODY_LEN = 1024000,
    STREAM_BUFFER_SIZE = 4096
};

enum {
    ZELK_E_NONE = 0,
    ZELK_E_TABLE_FULL = 1,
    ZELK_E_TOO_LONG = 2,
    ZELK_E_NO_MEMORY = 3,
    ZELK_E_BAD_ARGUMENT = 4,
    ZELK_E_STATE = 5,
    ZELK_E_FILE_OPEN = 6,
    ZELK_E_FILE_READ = 7,
    ZELK_E_FILE_CHANGED = 8,
    ZELK_E_FILE_CREATE = 9,
    ZELK_E_FILE_WRITE = 10,
    ZELK_E_BAD_START = 11,
    ZELK_E_BAD_COUNT = 12,
    ZELK_E_BAD_TYPE = 13,
    ZELK_E_BAD_LENGTH = 14,
    ZELK_E_BAD_CIPHER = 15,
    ZELK_E_SHORT_BODY = 16,
    ZELK_E_BUFFER_TOO_SMALL = 17,
    ZELK_E_BAD_VALUE = 18,
    ZELK_E_INTERRUPTED = 19,
    ZELK_E_LONG_BODY = 20,
    ZELK_E_FILE_ENCIPHERED = 21
};

#endif

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct ZelkParser ZelkParser;   /* a CParser */
struct _GUID;
struct tagVARIANT;

/* ---- objects and the library ---------------------------------------------- */
ZELK_CAPI ZelkParser* ZELK_CALL zelk_alloc(void);                       /* AllocParser */
ZELK_CAPI void ZELK_CALL zelk_free(ZelkParser* p);                      /* FreeParser; null ignored */
ZELK_CAPI void ZELK_CALL zelk_shrink_memory(void);                      /* ShrinkMemory */
/* A new object holding a copy of other, as the copy constructor makes it;
 * null when no object can be had. */
ZELK_CAPI ZelkParser* ZELK_CALL zelk_clone(const ZelkParser* other);
ZELK_CAPI void ZELK_CALL zelk_assign(ZelkParser* p, const ZelkParser* other);  /* operator= */
/* The library's version, "major.minor.patch"; a static string. */
ZELK_CAPI const char* ZELK_CALL zelk_version(void);

/* ---- header --------------------------------------------------------------- */
ZELK_CAPI unsigned short ZELK_CALL zelk_get_cmd(ZelkParser* p);
ZELK_CAPI void ZELK_CALL zelk_set_cmd(ZelkParser* p, unsigned short cmd);
ZELK_CAPI unsigned short ZELK_CALL zelk_get_seq(ZelkParser* p);
ZELK_CAPI void ZELK_CALL zelk_set_seq(ZelkParser* p, unsigned short seq);
ZELK_CAPI unsigned char ZELK_CALL zelk_get_encrypt(ZelkParser* p);
ZELK_CAPI void ZELK_CALL zelk_set_encrypt(ZelkParser* p, unsigned char encrypt);
ZELK_CAPI unsigned char ZELK_CALL zelk_get_param_count(ZelkParser* p);
ZELK_CAPI void ZELK_CALL zelk_set_header(ZelkParser* p, unsigned short cmd, unsigned short seq,
                                         unsigned char encrypt);
/* Note the order: command, parameter count, sequence. */
ZELK_CAPI void ZELK_CALL zelk_get_header(ZelkParser* p, unsigned short* cmd, unsigned char* paramCount,
                                         unsigned short* seq);
ZELK_CAPI int ZELK_CALL zelk_have_data(ZelkParser* p);
ZELK_CAPI ZELK_ULONG ZELK_CALL zelk_get_body_len(ZelkParser* p);
ZELK_CAPI int ZELK_CALL zelk_get_step(ZelkParser* p);
ZELK_CAPI void ZELK_CALL zelk_set_need_return(ZelkParser* p, int needReturn);
ZELK_CAPI int ZELK_CALL zelk_is_need_return(ZelkParser* p);
ZELK_CAPI void ZELK_CALL zelk_set_temp_path(ZelkParser* p, const char* path);

/* ---- lifecycle ------------------------------------------------------------ */
ZELK_CAPI void ZELK_CALL zelk_reset(ZelkParser* p, int keepMessage);
ZELK_CAPI void ZELK_CALL zelk_free_params(ZelkParser* p);
ZELK_CAPI void ZELK_CALL zelk_exchange(ZelkParser* p, ZelkParser* other);

/* ---- typed parameters ----------------------------------------------------- */
ZELK_CAPI void ZELK_CALL zelk_add_byte_param(ZelkParser* p, unsigned char id, unsigned char value);
ZELK_CAPI void ZELK_CALL zelk_add_word_param(ZelkParser* p, unsigned char id, unsigned short value);
ZELK_CAPI void ZELK_CALL zelk_add_dword_param(ZelkParser* p, unsigned char id, ZELK_ULONG value);
ZELK_CAPI void ZELK_CALL zelk_add_data_param(ZelkParser* p, unsigned char id, const unsigned char* data,
                                             ZELK_ULONG length);
ZELK_CAPI void ZELK_CALL zelk_add_str_param(ZelkParser* p, unsigned char id, const char* str);
/* guid null: nothing is added (ZELK_E_BAD_ARGUMENT). */
ZELK_CAPI void ZELK_CALL zelk_add_guid_param(ZelkParser* p, unsigned char id, const struct _GUID* guid);
ZELK_CAPI void ZELK_CALL zelk_add_file_param(ZelkParser* p, unsigned char id, const char* fileName);

ZELK_CAPI int ZELK_CALL zelk_get_byte_param(ZelkParser* p, unsigned char id, unsigned char* value);
ZELK_CAPI int ZELK_CALL zelk_get_word_param(ZelkParser* p, unsigned char id, unsigned short* value);
ZELK_CAPI int ZELK_CALL zelk_get_dword_param(ZelkParser* p, unsigned char id, ZELK_ULONG* value);
ZELK_CAPI int ZELK_CALL zelk_get_data_param(ZelkParser* p, unsigned char id, unsigned char** data,
                                            ZELK_ULONG* length);
ZELK_CAPI int ZELK_CALL zelk_get_str_param(ZelkParser* p, unsigned char id, char** str);
ZELK_CAPI int ZELK_CALL zelk_get_guid_param(ZelkParser* p, unsigned char id, struct _GUID* guid);
ZELK_CAPI int ZELK_CALL zelk_get_file_param(ZelkParser* p, unsigned char id, char** fileName);
ZELK_CAPI unsigned char ZELK_CALL zelk_get_param_type(ZelkParser* p, int id);
ZELK_CAPI void ZELK_CALL zelk_remove_param(ZelkParser* p, unsigned char id);
/* The id and type of the parameter at index, in the order they were added or
 * arrived: 1, or 0 with both outputs unchanged past the last one (see
 * CParser::GetParamAt for a message being received). */
ZELK_CAPI int ZELK_CALL zelk_get_param_at(ZelkParser* p, int index, unsigned char* id, unsigned char* type);

/* ---- VARIANT parameters --------------------------------------------------- */
ZELK_CAPI void ZELK_CALL zelk_add_variant_param(ZelkParser* p, unsigned char id,
                                                const struct tagVARIANT* value);
ZELK_CAPI int ZELK_CALL zelk_get_variant_param(ZelkParser* p, unsigned char id, struct tagVARIANT* value);
ZELK_CAPI int ZELK_CALL zelk_get_variant_param_ex(ZelkParser* p, unsigned char id, struct tagVARIANT* value);

/* ---- argument lists ------------------------------------------------------- */
/* Entries as for SetParams: id, type, value arguments, ended by id 255. */
ZELK_CAPI int ZELK_CALL zelk_set_params(ZelkParser* p, int reserved, ...);
ZELK_CAPI int ZELK_CALL zelk_set_params_v(ZelkParser* p, int reserved, zelk_va_list args);
ZELK_CAPI void ZELK_CALL zelk_set_header_ex(ZelkParser* p, unsigned short cmd, unsigned short seq,
                                            unsigned char encrypt, ...);
ZELK_CAPI void ZELK_CALL zelk_set_header_ex_v(ZelkParser* p, unsigned short cmd, unsigned short seq,
                                              unsigned char encrypt, zelk_va_list args);
ZELK_CAPI void ZELK_CALL zelk_set_header_v(ZelkParser* p, unsigned short cmd, unsigned short seq,
                                           unsigned char encrypt, zelk_va_list args);

/* ---- sending -------------------------------------------------------------- */
ZELK_CAPI int ZELK_CALL zelk_stream_out(ZelkParser* p, unsigned char** data, int* length);
ZELK_CAPI int ZELK_CALL zelk_stream_out_here(ZelkParser* p, unsigned char* buffer, ZELK_ULONG size);
ZELK_CAPI ZELK_ULONG ZELK_CALL zelk_guess_max_size(ZelkParser* p);

/* ---- receiving ------------------------------------------------------------ */
ZELK_CAPI int ZELK_CALL zelk_stream_in(ZelkParser* p, const unsigned char* data, int length, int* used);
ZELK_CAPI int ZELK_CALL zelk_stream_in_ex(ZelkParser* p, const unsigned char* data, int length, int* used);

/* ---- body cipher ---------------------------------------------------------- */
ZELK_CAPI void ZELK_CALL zelk_set_key(ZelkParser* p, const unsigned char key[16]);

/* ---- why it failed -------------------------------------------------------- */
ZELK_CAPI int ZELK_CALL zelk_get_error_code(ZelkParser* p);
ZELK_CAPI ZELK_ULONG ZELK_CALL zelk_get_error_offset(ZelkParser* p);
/* A short English sentence for a ZELK_E_* code; unknown codes get one too. */
ZELK_CAPI const char* ZELK_CALL zelk_error_text(int code);

/* ---- OLE Automation, where the platform has none ---------------------------
 * On Windows a host builds its BSTRs, SAFEARRAYs and VARIANTs with oleaut32.
 * Elsewhere the library carries those calls itself, under these names of its
 * own, so that they never meet another OLE Automation layer in the process:
 * zelk_ole_Name is the Windows call Name, with its arguments, results and
 * layouts (struct tagSAFEARRAY, tagSAFEARRAYBOUND and tagVARIANT as Windows
 * lays them out, pointers at their natural width), OLECHAR being a 16-bit
 * unit. Their blocks come from malloc; what they and the library hand out is
 * released with zelk_ole_SysFreeString, zelk_ole_SafeArrayDestroy or
 * zelk_ole_VariantClear. A C++ host calls them as zelk::ole::Name
 * (ZelkParser.h). */
#if !defined(_WIN32) && !defined(__cplusplus)
struct tagSAFEARRAY;
struct tagSAFEARRAYBOUND;
ZELK_CAPI void zelk_ole_VariantInit(struct tagVARIANT* v);
ZELK_CAPI int32_t zelk_ole_VariantClear(struct tagVARIANT* v);
ZELK_CAPI uint16_t* zelk_ole_SysAllocString(const uint16_t* s);
ZELK_CAPI uint16_t* zelk_ole_SysAllocStringLen(const uint16_t* s, unsigned int units);
ZELK_CAPI uint16_t* zelk_ole_SysAllocStringByteLen(const char* s, unsigned int bytes);
ZELK_CAPI unsigned int zelk_ole_SysStringLen(uint16_t* s);
ZELK_CAPI unsigned int zelk_ole_SysStringByteLen(uint16_t* s);
ZELK_CAPI void zelk_ole_SysFreeString(uint16_t* s);
ZELK_CAPI struct tagSAFEARRAY* zelk_ole_SafeArrayCreate(uint16_t vt, unsigned int cDims,
                                                        struct tagSAFEARRAYBOUND* bounds);
ZELK_CAPI struct tagSAFEARRAY* zelk_ole_SafeArrayCreateVector(uint16_t vt, int32_t lLbound, uint32_t cElements);
ZELK_CAPI int32_t zelk_ole_SafeArrayAccessData(struct tagSAFEARRAY* psa, void** ppvData);
ZELK_CAPI int32_t zelk_ole_SafeArrayUnaccessData(struct tagSAFEARRAY* psa);
ZELK_CAPI int32_t zelk_ole_SafeArrayCopy(struct tagSAFEARRAY* psa, struct tagSAFEARRAY** ppsaOut);
ZELK_CAPI int32_t zelk_ole_SafeArrayDestroy(struct tagSAFEARRAY* psa);
ZELK_CAPI unsigned int zelk_ole_SafeArrayGetDim(struct tagSAFEARRAY* psa);
ZELK_CAPI unsigned int zelk_ole_SafeArrayGetElemsize(struct tagSAFEARRAY* psa);
ZELK_CAPI int32_t zelk_ole_SafeArrayGetLBound(struct tagSAFEARRAY* psa, unsigned int nDim, int32_t* plLbound);
ZELK_CAPI int32_t zelk_ole_SafeArrayGetUBound(struct tagSAFEARRAY* psa, unsigned int nDim, int32_t* plUbound);
ZELK_CAPI int32_t zelk_ole_SafeArrayGetVartype(struct tagSAFEARRAY* psa, uint16_t* pvt);
#endif

#if defined(__cplusplus)
}
#endif

#endif /* ZELKPARSER_C_H */
