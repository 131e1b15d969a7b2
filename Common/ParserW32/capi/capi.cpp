// The C interface: each function is the member or free function of the same
// name, called on the object behind the handle. Nothing here keeps state or
// changes a result; the handle is the CParser itself.
#include <cstdarg>

#include "ZelkParser.h"
#include "ZelkParser_c.h"
#include "message/arglist.h"

// The _v calls hand their zelk_va_list on as the va_list of the members
// below, which compiles only where the two are the one type.

namespace {

CParser* Object(ZelkParser* p) { return reinterpret_cast<CParser*>(p); }
ZelkParser* Handle(CParser* p) { return reinterpret_cast<ZelkParser*>(p); }

// On Windows the tags are the platform's own and these are identities;
// elsewhere the library's GUID and VARIANT have the layouts of the
// platform's, under other tags.
const GUID* Native(const struct _GUID* guid) { return reinterpret_cast<const GUID*>(guid); }
GUID* Native(struct _GUID* guid) { return reinterpret_cast<GUID*>(guid); }
const VARIANT* Native(const struct tagVARIANT* v) { return reinterpret_cast<const VARIANT*>(v); }
VARIANT* Native(struct tagVARIANT* v) { return reinterpret_cast<VARIANT*>(v); }

// The decoder only reads the bytes it is given; the members predate const.
unsigned char* Input(const unsigned char* data) { return const_cast<unsigned char*>(data); }

}  // namespace

// ---- objects and the library ------------------------------------------------
ZelkParser* ZELK_CALL zelk_alloc(void) { return Handle(AllocParser()); }
void ZELK_CALL zelk_free(ZelkParser* p) { FreeParser(Object(p)); }
void ZELK_CALL zelk_shrink_memory(void) { ShrinkMemory(); }

ZelkParser* ZELK_CALL zelk_clone(const ZelkParser* other) {
    // A fresh object assigned from other holds what the copy constructor
    // would give: the message, the key, the flag and the temp path, with an
    // idle stream.
    CParser* copy = AllocParser();
    if (copy != nullptr) *copy = *reinterpret_cast<const CParser*>(other);
    return Handle(copy);
}

void ZELK_CALL zelk_assign(ZelkParser* p, const ZelkParser* other) {
    *Object(p) = *reinterpret_cast<const CParser*>(other);
}

const char* ZELK_CALL zelk_version(void) { return ZELKPARSER_VERSION; }

// ---- header -----------------------------------------------------------------
unsigned short ZELK_CALL zelk_get_cmd(ZelkParser* p) { return Object(p)->GetCmd(); }
void ZELK_CALL zelk_set_cmd(ZelkParser* p, unsigned short cmd) { Object(p)->SetCmd(cmd); }
unsigned short ZELK_CALL zelk_get_seq(ZelkParser* p) { return Object(p)->GetSeq(); }
void ZELK_CALL zelk_set_seq(ZelkParser* p, unsigned short seq) { Object(p)->SetSeq(seq); }
unsigned char ZELK_CALL zelk_get_encrypt(ZelkParser* p) { return Object(p)->GetEncrypt(); }
void ZELK_CALL zelk_set_encrypt(ZelkParser* p, unsigned char encrypt) { Object(p)->SetEncrypt(encrypt); }
unsigned char ZELK_CALL zelk_get_param_count(ZelkParser* p) { return Object(p)->GetParamCount(); }

void ZELK_CALL zelk_set_header(ZelkParser* p, unsigned short cmd, unsigned short seq, unsigned char encrypt) {
    Object(p)->SetHeader(cmd, seq, encrypt);
}

void ZELK_CALL zelk_get_header(ZelkParser* p, unsigned short* cmd, unsigned char* paramCount,
                               unsigned short* seq) {
    Object(p)->GetHeader(cmd, paramCount, seq);
}

int ZELK_CALL zelk_have_data(ZelkParser* p) { return Object(p)->HaveData(); }
ZELK_ULONG ZELK_CALL zelk_get_body_len(ZelkParser* p) { return Object(p)->GetBodyLen(); }
int ZELK_CALL zelk_get_step(ZelkParser* p) { return Object(p)->GetStep(); }
void ZELK_CALL zelk_set_need_return(ZelkParser* p, int needReturn) { Object(p)->SetNeedReturn(needReturn); }
int ZELK_CALL zelk_is_need_return(ZelkParser* p) { return Object(p)->IsNeedReturn(); }
void ZELK_CALL zelk_set_temp_path(ZelkParser* p, const char* path) { Object(p)->SetTempPath(path); }

// ---- lifecycle --------------------------------------------------------------
void ZELK_CALL zelk_reset(ZelkParser* p, int keepMessage) { Object(p)->Reset(keepMessage); }
void ZELK_CALL zelk_free_params(ZelkParser* p) { Object(p)->FreeParams(); }
void ZELK_CALL zelk_exchange(ZelkParser* p, ZelkParser* other) { Object(p)->Exchange(Object(other)); }

// ---- typed parameters -------------------------------------------------------
void ZELK_CALL zelk_add_byte_param(ZelkParser* p, unsigned char id, unsigned char value) {
    Object(p)->AddByteParam(id, value);
}

void ZELK_CALL zelk_add_word_param(ZelkParser* p, unsigned char id, unsigned short value) {
    Object(p)->AddWordParam(id, value);
}

void ZELK_CALL zelk_add_dword_param(ZelkParser* p, unsigned char id, ZELK_ULONG value) {
    Object(p)->AddDWordParam(id, value);
}

void ZELK_CALL zelk_add_data_param(ZelkParser* p, unsigned char id, const unsigned char* data,
                                   ZELK_ULONG length) {
    Object(p)->AddDataParam(id, data, length);
}

void ZELK_CALL zelk_add_str_param(ZelkParser* p, unsigned char id, const char* str) {
    Object(p)->AddStrParam(id, str);
}

void ZELK_CALL zelk_add_guid_param(ZelkParser* p, unsigned char id, const struct _GUID* guid) {
    // The member takes a reference; a null pointer is refused as a null GUID
    // pointer in an argument list is.
    zelk::message::AddGuidAt(*Object(p), id, Native(guid));
}

void ZELK_CALL zelk_add_file_param(ZelkParser* p, unsigned char id, const char* fileName) {
    Object(p)->AddFileParam(id, fileName);
}

int ZELK_CALL zelk_get_byte_param(ZelkParser* p, unsigned char id, unsigned char* value) {
    return Object(p)->GetByteParam(id, value);
}

int ZELK_CALL zelk_get_word_param(ZelkParser* p, unsigned char id, unsigned short* value) {
    return Object(p)->GetWordParam(id, value);
}

int ZELK_CALL zelk_get_dword_param(ZelkParser* p, unsigned char id, ZELK_ULONG* value) {
    return Object(p)->GetDWordParam(id, value);
}

int ZELK_CALL zelk_get_data_param(ZelkParser* p, unsigned char id, unsigned char** data, ZELK_ULONG* length) {
    return Object(p)->GetDataParam(id, data, length);
}

int ZELK_CALL zelk_get_str_param(ZelkParser* p, unsigned char id, char** str) {
    return Object(p)->GetStrParam(id, str);
}

int ZELK_CALL zelk_get_guid_param(ZelkParser* p, unsigned char id, struct _GUID* guid) {
    return Object(p)->GetGuidParam(id, Native(guid));
}

int ZELK_CALL zelk_get_file_param(ZelkParser* p, unsigned char id, char** fileName) {
    return Object(p)->GetFileParam(id, fileName);
}

unsigned char ZELK_CALL zelk_get_param_type(ZelkParser* p, int id) { return Object(p)->GetParamType(id); }
void ZELK_CALL zelk_remove_param(ZelkParser* p, unsigned char id) { Object(p)->RemoveParam(id); }

int ZELK_CALL zelk_get_param_at(ZelkParser* p, int index, unsigned char* id, unsigned char* type) {
    return Object(p)->GetParamAt(index, id, type);
}

// ---- VARIANT parameters -----------------------------------------------------
void ZELK_CALL zelk_add_variant_param(ZelkParser* p, unsigned char id, const struct tagVARIANT* value) {
    Object(p)->AddVariantParam(id, Native(value));
}

int ZELK_CALL zelk_get_variant_param(ZelkParser* p, unsigned char id, struct tagVARIANT* value) {
    return Object(p)->GetVariantParam(id, Native(value));
}

int ZELK_CALL zelk_get_variant_param_ex(ZelkParser* p, unsigned char id, struct tagVARIANT* value) {
    return Object(p)->GetVariantParamEx(id, Native(value));
}

// ---- argument lists ---------------------------------------------------------
int ZELK_CALL zelk_set_params(ZelkParser* p, int reserved, ...) {
    va_list args;
    va_start(args, reserved);
    int reached = zelk::message::AddArgumentList(*Object(p), args);
    va_end(args);
    return reached;
}

int ZELK_CALL zelk_set_params_v(ZelkParser* p, int /*reserved*/, zelk_va_list args) {
    return zelk::message::AddArgumentList(*Object(p), args);
}

// The list follows the encrypt flag, an unsigned char, as in SetHeaderEx.
#if defined(__clang__)
#  pragma clang diagnostic push
#  pragma clang diagnostic ignored "-Wvarargs"
#endif
void ZELK_CALL zelk_set_header_ex(ZelkParser* p, unsigned short cmd, unsigned short seq, unsigned char encrypt,
                                  ...) {
    va_list args;
    va_start(args, encrypt);
    Object(p)->SetHeaderV(cmd, seq, encrypt, args);
    va_end(args);
}
#if defined(__clang__)
#  pragma clang diagnostic pop
#endif

void ZELK_CALL zelk_set_header_ex_v(ZelkParser* p, unsigned short cmd, unsigned short seq, unsigned char encrypt,
                                    zelk_va_list args) {
    Object(p)->SetHeaderV(cmd, seq, encrypt, args);
}

void ZELK_CALL zelk_set_header_v(ZelkParser* p, unsigned short cmd, unsigned short seq, unsigned char encrypt,
                                 zelk_va_list args) {
    Object(p)->SetHeaderV(cmd, seq, encrypt, args);
}

// ---- sending ----------------------------------------------------------------
int ZELK_CALL zelk_stream_out(ZelkParser* p, unsigned char** data, int* length) {
    return Object(p)->StreamOut(data, length);
}

int ZELK_CALL zelk_stream_out_here(ZelkParser* p, unsigned char* buffer, ZELK_ULONG size) {
    return Object(p)->StreamOutHere(buffer, size);
}

ZELK_ULONG ZELK_CALL zelk_guess_max_size(ZelkParser* p) { return Object(p)->GuessMaxSize(); }

// ---- receiving --------------------------------------------------------------
int ZELK_CALL zelk_stream_in(ZelkParser* p, const unsigned char* data, int length, int* used) {
    return Object(p)->StreamIn(Input(data), length, used);
}

int ZELK_CALL zelk_stream_in_ex(ZelkParser* p, const unsigned char* data, int length, int* used) {
    return Object(p)->StreamInEx(Input(data), length, used);
}

// ---- body cipher ------------------------------------------------------------
void ZELK_CALL zelk_set_key(ZelkParser* p, const unsigned char key[16]) {
    // SetKey copies the 16 bytes and never writes through its argument.
    Object(p)->SetKey(const_cast<unsigned char*>(key));
}

// ---- why it failed ----------------------------------------------------------
int ZELK_CALL zelk_get_error_code(ZelkParser* p) { return Object(p)->GetErrorCode(); }
ZELK_ULONG ZELK_CALL zelk_get_error_offset(ZelkParser* p) { return Object(p)->GetErrorOffset(); }
const char* ZELK_CALL zelk_error_text(int code) { return ZelkErrorText(code); }
