/* A C host of the library: builds the committed vectors through the C
 * interface and compares the bytes with the files (which the C++ interface
 * writes and reads in tests/api/vectors_test.cpp), decodes them again fed
 * byte by byte, and checks what the C interface adds to the C++ one.
 *
 *   c_interface_test VECTORS_DIR WORK_DIR
 *
 * WORK_DIR must exist; the files to send and the received files are made
 * there and removed again. The program includes no platform header: the few
 * OLE Automation types and calls it needs are declared below, so the same
 * source builds for every host that links the library. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ZelkParser_c.h>

/* ---- the platform's types, by layout ---------------------------------------
 * The OLE Automation layouts (pointers at their natural width), under the
 * tags that ZelkParser_c.h names. */
struct _GUID {
    /* 4 + 2 + 2 + 8 bytes leave no padding, so the 16 bytes of a GUID can be copied and compared
       as a whole with memcpy and memcmp. */
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

typedef struct tagSAFEARRAYBOUND {
    uint32_t cElements;
    int32_t lLbound;
} SafeArrayBound;

/* The compiler's own padding gives the right layout on both widths: pvData lies at offset 12 with
   32-bit pointers and at 16 with 64-bit ones. */
typedef struct tagSAFEARRAY {
    uint16_t cDims;
    uint16_t fFeatures;
    uint32_t cbElements;
    uint32_t cLocks;
    void* pvData;
    /* Further dimensions would follow in memory behind this one. The program makes and reads
       one-dimensional arrays only, so index 0 is enough. */
    SafeArrayBound rgsabound[1];
} SafeArray;

struct tagVARIANT {
    uint16_t vt;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t wReserved3;
    union {
        int64_t llVal;
        int32_t lVal;
        uint16_t* bstrVal;
        SafeArray* parray;
        /* Not used by name, but its two pointers give the union its full width. Without them a
           64-bit VARIANT would be 16 bytes instead of 24, and a callee filling one in could write
           past its end. */
        struct {
            void* pvRecord;
            void* pRecInfo;
        } brecVal;
    } n;
};

/* VT_ARRAY is a flag combined with the element's type: 0x2000 | 3 = 0x2003 is an array of VT_I4. */
enum { VT_I4 = 3, VT_BSTR = 8, VT_UI1 = 17, VT_ARRAY = 0x2000 };

/* From oleaut32 on Windows; elsewhere the library's own, which ZelkParser_c.h
 * declares under its names. */
#if defined(_WIN32)
uint16_t* __stdcall SysAllocStringLen(const uint16_t* units, unsigned int count);
/* The calling convention is part of the declaration: on 32-bit x86 it decides who removes the
   arguments from the stack and how the symbol is spelled. Elsewhere the compilers for Windows
   ignore it. */
unsigned int __stdcall SysStringLen(uint16_t* s);
SafeArray* __stdcall SafeArrayCreate(uint16_t vt, unsigned int cDims, SafeArrayBound* bounds);
int32_t __stdcall SafeArrayAccessData(SafeArray* psa, void** data);
int32_t __stdcall SafeArrayUnaccessData(SafeArray* psa);
int32_t __stdcall VariantClear(struct tagVARIANT* v);
#else
/* The rest of the program uses the OLE names on every platform; here they are mapped to the
   library's functions. */
#  define SysAllocStringLen zelk_ole_SysAllocStringLen
#  define SysStringLen zelk_ole_SysStringLen
#  define SafeArrayCreate zelk_ole_SafeArrayCreate
#  define SafeArrayAccessData zelk_ole_SafeArrayAccessData
#  define SafeArrayUnaccessData zelk_ole_SafeArrayUnaccessData
#  define VariantClear zelk_ole_VariantClear
#endif

/* ---- checks ---------------------------------------------------------------- */
static int failures = 0;
/* Each group of checks sets this before its first CHECK, which prints it in brackets to tell which
   vector or group failed. */
static const char* context = "";

/* Counts a failure and carries on, unlike assert, so code that depends on the condition has to
   test it again. The condition is evaluated exactly once, which lets calls with effects, such as
   remove(name), stand inside it. */
#define CHECK(cond)                                                                          \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            fprintf(stderr, "%s:%d: [%s] failed: %s\n", __FILE__, __LINE__, context, #cond); \
            ++failures;                                                                      \
        }                                                                                    \
    } while (0)

/* Both directories are set once by main, before the first group runs, and point into argv. */
static const char* vectors_dir;
static const char* work_dir;

/* ReadAll, StreamOutAll and Contents fill this with malloc'd data that their caller frees. In
   ExpectParam it also wraps a pointer that belongs to the message and is not freed. */
typedef struct {
    unsigned char* data;
    size_t size;
} Bytes;

static void Path(char* out, size_t size, const char* dir, const char* name) {
    snprintf(out, size, "%s/%s", dir, name);
}

/* Returns 1 with the whole file, or 0 with data NULL on any failure. Callers test data, since an
   empty file is a success with size 0. */
static int ReadAll(const char* path, Bytes* out) {
    FILE* f = fopen(path, "rb");
    long n;
    out->data = NULL;
    out->size = 0;
    if (f == NULL) return 0;
    if (fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return 0;
    }
    /* The extra byte keeps the request above zero for an empty file, so a null result always means
       that the allocation failed. */
    out->data = (unsigned char*)malloc((size_t)n + 1);
    out->size = (size_t)n;
    if (out->data == NULL || fread(out->data, 1, out->size, f) != out->size) {
        fclose(f);
        free(out->data);
        out->data = NULL;
        return 0;
    }
    fclose(f);
    return 1;
}

static int WriteAll(const char* path, const unsigned char* data, size_t size) {
    FILE* f = fopen(path, "wb");
    int ok;
    if (f == NULL) return 0;
    ok = size == 0 || fwrite(data, 1, size, f) == size;
    /* fclose may write the last buffered bytes, so its result counts too. It stands first in the
       condition so that the file is closed even when fwrite fell short. */
    return fclose(f) == 0 && ok;
}

static int SameBytes(const Bytes* a, const Bytes* b) {
    /* memcmp is skipped for size 0, where either pointer may be null. */
    return a->size == b->size && (a->size == 0 || memcmp(a->data, b->data, a->size) == 0);
}

/* The whole message through StreamOut, piece by piece. */
static Bytes StreamOutAll(ZelkParser* p) {
    Bytes out = {NULL, 0};
    for (;;) {
        unsigned char* piece = NULL;
        int length = 0;
        unsigned char* grown;
        int step = zelk_stream_out(p, &piece, &length);
        /* An error or a negative length ends in the clean-up below, which returns NULL and 0.
           SameBytes then fails against any vector file that is not empty. */
        if (step == STEP_ERROR || length < 0) break;
        /* The result goes into a second variable, because after a failed realloc the old block is
           still allocated and has to be freed. The extra byte keeps a zero-length first piece from
           asking for zero bytes. */
        grown = (unsigned char*)realloc(out.data, out.size + (size_t)length + 1);
        if (grown == NULL) break;
        out.data = grown;
        /* Copied before the next call, so nothing here depends on how long the library keeps a
           piece valid. */
        if (length > 0) memcpy(out.data + out.size, piece, (size_t)length);
        out.size += (size_t)length;
        /* Tested only after the copy, since the step that reports STEP_DONE may still carry bytes. */
        if (step == STEP_DONE) return out;
    }
    free(out.data);
    out.data = NULL;
    out.size = 0;
    return out;
}

/* ---- the vectors' contents ------------------------------------------------- */
/* One parameter, as in tests/support/vectors.h. */
typedef struct {
    /* The tables below fill the fields by position; a field inserted in the middle would shift the
       values of the rows. */
    unsigned char type;
    unsigned char id;
    uint32_t number;     /* a scalar's value; a VT_I4's lVal; an array's lower bound */
    const char* text;    /* PT_STR; a PT_FILE's name in WORK_DIR */
    int counting;        /* PT_DATA, PT_FILE, arrays: Counting(size, step) ... */
    unsigned step;
    uint16_t vt;         /* PT_VARIANT */
    const unsigned char* raw;  /* ... or these size bytes */
    /* Counts bytes, not units or elements, for both sources: counting values and raw. With size 0
       neither source is read, so raw may then be NULL. */
    size_t size;
} Param;

static const unsigned char kGuidBytes[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
/* Four little-endian VT_I4 values: 1, -2, the largest and the smallest 32-bit integer. */
static const unsigned char kI4s[16] = {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80};
/* Units in the host's byte order. The last one needs both of its bytes, so a string narrowed to 8
   bits on its way would not compare equal. */
static const uint16_t kBstrUnits[5] = {0x61, 0x62, 0x63, 0xE9, 0x4E2D};

static const Param kWorkedExample[] = {
    {PT_BYTE, 1, 0x2A, NULL, 0, 0, 0, NULL, 0},
    {PT_WORD, 2, 0x1234, NULL, 0, 0, 0, NULL, 0},
    {PT_DWORD, 3, 0x0A0B0C0D, NULL, 0, 0, 0, NULL, 0},
    {PT_STR, 4, 0, "hi", 0, 0, 0, NULL, 0},
};

/* The rows stand in wire order, which ExpectListing compares by index, so the ids need not ascend.
   Id 255, which closes an argument list in WORKED_EXAMPLE_LIST, is an ordinary id here because the
   parameters are added one by one. */
static const Param kEveryType[] = {
    {PT_BYTE, 1, 0x00, NULL, 0, 0, 0, NULL, 0},
    {PT_BYTE, 2, 0xFF, NULL, 0, 0, 0, NULL, 0},
    {PT_WORD, 3, 0xFFFE, NULL, 0, 0, 0, NULL, 0},
    {PT_DWORD, 4, 0xFFFFFFFE, NULL, 0, 0, 0, NULL, 0},
    {PT_DWORD, 5, 0x00000001, NULL, 0, 0, 0, NULL, 0},
    {PT_DATA, 6, 0, NULL, 1, 7, 0, NULL, 300},
    {PT_DATA, 7, 0, NULL, 0, 0, 0, NULL, 0},
    {PT_GUID, 8, 0, NULL, 0, 0, 0, kGuidBytes, 16},
    {PT_STR, 9, 0, "The quick brown fox", 0, 0, 0, NULL, 0},
    {PT_STR, 10, 0, "", 0, 0, 0, NULL, 0},
    {PT_VARIANT, 11, 0x81234567, NULL, 0, 0, VT_I4, NULL, 0},
    {PT_VARIANT, 12, 0, NULL, 0, 0, VT_BSTR, (const unsigned char*)kBstrUnits, sizeof kBstrUnits},
    {PT_VARIANT, 13, 0, NULL, 0, 0, VT_ARRAY | VT_I4, kI4s, sizeof kI4s},
    {PT_VARIANT, 14, 1, NULL, 1, 3, VT_ARRAY | VT_UI1, NULL, 10},
    {PT_BYTE, 255, 0x7F, NULL, 0, 0, 0, NULL, 0},
    {PT_FILE, 20, 0, "c_every_type_20.bin", 1, 11, 0, NULL, 5000},
    {PT_FILE, 21, 0, "c_every_type_21.bin", 0, 0, 0, NULL, 0},
    {PT_STR, 22, 0, "after the files", 0, 0, 0, NULL, 0},
};

/* Works on a real array only. Inside Vector the table is a pointer, which is why its count is
   passed along. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* The bytes a parameter's data, file or array holds; free data after use. */
static Bytes Contents(const Param* param) {
    Bytes out;
    size_t i;
    out.size = param->size;
    /* One byte more than needed, so an empty parameter still gets a non-null block and NULL keeps
       meaning failure. */
    out.data = (unsigned char*)malloc(param->size + 1);
    if (out.data == NULL) {
        out.size = 0;
        return out;
    }
    for (i = 0; i < param->size; ++i) {
        /* Counting bytes are the low 8 bits of i * step + i / 256. With step 7, index 299 gives
           2093 + 1 = 2094, which is 46. The second term makes each block of 256 differ from the
           one before, so a misplaced block is noticed. */
        out.data[i] = param->counting ? (unsigned char)(i * param->step + (i >> 8)) : param->raw[i];
    }
    return out;
}

/* On success the caller owns what the VARIANT holds and releases it with VariantClear. The memset
   matters for the comparison with the file, because the reserved words travel with the value. */
static int MakeVariant(const Param* param, struct tagVARIANT* v) {
    memset(v, 0, sizeof *v);
    v->vt = param->vt;
    if (param->vt == VT_I4) {
        v->n.lVal = (int32_t)param->number;
        return 1;
    }
    if (param->vt == VT_BSTR) {
        v->n.bstrVal = SysAllocStringLen((const uint16_t*)(const void*)param->raw,
                                         (unsigned int)(param->size / 2));
        return v->n.bstrVal != NULL;
    }
    {
        /* Removing the flag from 0x2003 leaves 3, VT_I4, of width 4: 16 bytes become 4 elements.
           Any other element type counts as one byte wide, so a wider one needs its width added
           here. */
        uint16_t element = (uint16_t)(param->vt & ~VT_ARRAY);
        uint32_t width = element == VT_I4 ? 4u : 1u;
        Bytes contents = Contents(param);
        void* data = NULL;
        SafeArrayBound bound;
        bound.cElements = (uint32_t)(param->size / width);
        bound.lLbound = (int32_t)param->number;
        /* SafeArrayCreate: the features the committed vector carries (a
         * vector made by SafeArrayCreateVector also has FADF_CREATEVECTOR). */
        v->n.parray = SafeArrayCreate(element, 1, &bound);
        if (v->n.parray == NULL || SafeArrayAccessData(v->n.parray, &data) != 0) {
            free(contents.data);
            return 0;
        }
        /* Copies the full size while the element count above was rounded down, so a row's size has
           to be a multiple of the element's width. */
        memcpy(data, contents.data, contents.size);
        /* Unlocks the array before the caller clears the VARIANT; a locked array is not destroyed. */
        SafeArrayUnaccessData(v->n.parray);
        free(contents.data);
        return 1;
    }
}

/* Adds one row by the call for its type. What a call is given is temporary: the buffers, the GUID
   and the VARIANT are gone before anything is streamed, so the message has to hold its own data by
   then. */
static void AddParam(ZelkParser* p, const Param* param) {
    char path[1024];
    switch (param->type) {
        case PT_BYTE: zelk_add_byte_param(p, param->id, (unsigned char)param->number); break;
        case PT_WORD: zelk_add_word_param(p, param->id, (unsigned short)param->number); break;
        case PT_DWORD: zelk_add_dword_param(p, param->id, param->number); break;
        case PT_DATA: {
            Bytes contents = Contents(param);
            zelk_add_data_param(p, param->id, contents.data, (ZELK_ULONG)contents.size);
            free(contents.data);
            break;
        }
        case PT_STR: zelk_add_str_param(p, param->id, param->text); break;
        case PT_GUID: {
            struct _GUID g;
            memcpy(&g, param->raw, sizeof g);
            zelk_add_guid_param(p, param->id, &g);
            break;
        }
        case PT_FILE: {
            Bytes contents = Contents(param);
            Path(path, sizeof path, work_dir, param->text);
            /* The file has to stay on disk after this call, since its contents go out while the
               message is streamed. Vector removes it after the second encoding. */
            CHECK(WriteAll(path, contents.data, contents.size));
            free(contents.data);
            zelk_add_file_param(p, param->id, path);
            break;
        }
        case PT_VARIANT: {
            struct tagVARIANT v;
            CHECK(MakeVariant(param, &v));
            zelk_add_variant_param(p, param->id, &v);
            VariantClear(&v);
            break;
        }
        /* A string literal is never null, so its negation is false: the check always fails here
           and prints the text. */
        default: CHECK(!"a type in the catalogue"); break;
    }
}

/* The result of remove is ignored; a file that could not be written has already been counted by
   the CHECK in AddParam. */
static void RemoveSentFiles(const Param* params, size_t count) {
    char path[1024];
    size_t i;
    for (i = 0; i < count; ++i) {
        if (params[i].type != PT_FILE) continue;
        Path(path, sizeof path, work_dir, params[i].text);
        remove(path);
    }
}

static void ExpectVariant(ZelkParser* p, const Param* param) {
    struct tagVARIANT v;
    /* Zeroed first, so a call that fails without writing leaves type 0, and the type test below
       returns before any pointer is used. */
    memset(&v, 0, sizeof v);
    CHECK(zelk_get_variant_param(p, param->id, &v) == 1);
    CHECK(v.vt == param->vt);
    if (v.vt != param->vt) return;
    if (param->vt == VT_I4) {
        CHECK((uint32_t)v.n.lVal == param->number);
    } else if (param->vt == VT_BSTR) {
        /* param->size is in bytes and SysStringLen counts units: 10 bytes are 5 units. */
        CHECK(SysStringLen(v.n.bstrVal) == param->size / 2);
        CHECK(memcmp(v.n.bstrVal, param->raw, param->size) == 0);
    } else {
        SafeArray* a = v.n.parray;
        void* data = NULL;
        Bytes contents = Contents(param);
        CHECK(a != NULL && a->cDims == 1);
        if (a != NULL && a->cDims == 1) {
            CHECK(a->rgsabound[0].lLbound == (int32_t)param->number);
            /* For the catalogue's two arrays this is 4 * 4 = 16 and 1 * 10 = 10 bytes, the length
               that the memcmp below reads. */
            CHECK((size_t)a->cbElements * a->rgsabound[0].cElements == param->size);
            CHECK(SafeArrayAccessData(a, &data) == 0);
            CHECK(data != NULL && memcmp(data, contents.data, contents.size) == 0);
            SafeArrayUnaccessData(a);
        }
        free(contents.data);
    }
    VariantClear(&v);
}

/* Checks one received parameter and removes a received file. */
static void ExpectParam(ZelkParser* p, const Param* param) {
    CHECK(zelk_get_param_type(p, param->id) == param->type);
    switch (param->type) {
        case PT_BYTE: {
            unsigned char v = 0;
            /* The value is looked at only if the call returned 1, because && stops at the first
               false operand. */
            CHECK(zelk_get_byte_param(p, param->id, &v) == 1 && v == param->number);
            break;
        }
        case PT_WORD: {
            unsigned short v = 0;
            CHECK(zelk_get_word_param(p, param->id, &v) == 1 && v == param->number);
            break;
        }
        case PT_DWORD: {
            ZELK_ULONG v = 0;
            CHECK(zelk_get_dword_param(p, param->id, &v) == 1 && v == param->number);
            break;
        }
        case PT_DATA: {
            unsigned char* data = NULL;
            /* Starts at 1, so the empty data of id 7 passes only if the call stores a length of 0. */
            ZELK_ULONG length = 1;
            Bytes expected = Contents(param);
            Bytes got;
            CHECK(zelk_get_data_param(p, param->id, &data, &length) == 1);
            /* Wraps the message's own pointer for SameBytes. Only the expected bytes were
               allocated here, so only they are freed. */
            got.data = data;
            got.size = length;
            CHECK(SameBytes(&got, &expected));
            free(expected.data);
            break;
        }
        case PT_STR: {
            char* s = NULL;
            CHECK(zelk_get_str_param(p, param->id, &s) == 1 && s != NULL && strcmp(s, param->text) == 0);
            break;
        }
        case PT_GUID: {
            struct _GUID g;
            /* Filled with a pattern that is not the expected GUID, so a call that returns 1
               without writing is caught. */
            memset(&g, 0xEE, sizeof g);
            CHECK(zelk_get_guid_param(p, param->id, &g) == 1 && memcmp(&g, param->raw, sizeof g) == 0);
            break;
        }
        case PT_FILE: {
            char* name = NULL;
            CHECK(zelk_get_file_param(p, param->id, &name) == 1);
            if (param->size == 0) {
                CHECK(name == NULL); /* no file is made for empty contents */
            } else if (name != NULL) {
                Bytes got;
                Bytes expected = Contents(param);
                CHECK(ReadAll(name, &got));
                CHECK(SameBytes(&got, &expected));
                free(got.data);
                free(expected.data);
                /* Comes after the contents were compared. It also leaves the work directory as it
                   was for the next run. */
                CHECK(remove(name) == 0);
            } else {
                /* Reached only with a null name, so it always records a failure: contents were
                   sent but no file came back. */
                CHECK(name != NULL);
            }
            break;
        }
        case PT_VARIANT: ExpectVariant(p, param); break;
        default: CHECK(!"a type in the catalogue"); break;
    }
}

/* The parameters listed in the order they arrived, and nothing past them. */
static void ExpectListing(ZelkParser* p, const Param* params, size_t count) {
    unsigned char id = 0, type = 0;
    size_t i;
    for (i = 0; i < count; ++i) {
        CHECK(zelk_get_param_at(p, (int)i, &id, &type) == 1 && id == params[i].id && type == params[i].type);
    }
    /* A marker value: for an index past either end, count or -1, the call must return 0 and leave
       the id untouched. */
    id = 0xEE;
    CHECK(zelk_get_param_at(p, (int)count, &id, &type) == 0 && id == 0xEE);
    CHECK(zelk_get_param_at(p, -1, &id, &type) == 0 && id == 0xEE);
}

/* Files that arrive are created in WORK_DIR. A null object is handed on for the caller to check. */
static ZelkParser* Receiver(void) {
    ZelkParser* p = zelk_alloc();
    if (p != NULL) zelk_set_temp_path(p, work_dir);
    return p;
}

/* Builds the message through single Add calls, compares it with the vector
 * file, then decodes the file fed one byte at a time and checks every
 * parameter. */
static void Vector(const char* name, unsigned short cmd, unsigned short seq, const Param* params, size_t count) {
    char path[1024];
    Bytes expected;
    Bytes got;
    ZelkParser* p;
    size_t i;
    /* A start value that is neither done nor error, so the decoding loop below is entered. */
    int step = STEP_IDLE;

    context = name;
    snprintf(path, sizeof path, "%s/%s.bin", vectors_dir, name);
    CHECK(ReadAll(path, &expected));
    /* Without the file there is nothing to compare, and the failed read has been counted already. */
    if (expected.data == NULL) return;

    p = zelk_alloc();
    CHECK(p != NULL);
    if (p == NULL) return;
    /* Sets command, sequence and a plain body. The number of parameters is not given: it grows
       with the Add calls and is checked right after them. */
    zelk_set_header(p, cmd, seq, 0);
    for (i = 0; i < count; ++i) AddParam(p, &params[i]);
    CHECK(zelk_get_param_count(p) == count);
    got = StreamOutAll(p);
    CHECK(SameBytes(&got, &expected));
    free(got.data);

    /* Once more into a buffer of the host's, sized by GuessMaxSize. */
    zelk_reset(p, 1);
    /* An upper bound, not the exact length: the call below returns the bytes really written, which
       must equal the file's size. */
    got.size = zelk_guess_max_size(p);
    got.data = (unsigned char*)malloc(got.size);
    CHECK(got.data != NULL && got.size >= expected.size);
    if (got.data != NULL) {
        int n = zelk_stream_out_here(p, got.data, (ZELK_ULONG)got.size);
        CHECK(n == (int)expected.size);
        /* A failed call returns a negative number; size 0 then keeps SameBytes from reading a
           buffer that was not filled. */
        got.size = n > 0 ? (size_t)n : 0;
        CHECK(SameBytes(&got, &expected));
    }
    free(got.data);
    zelk_free(p);
    /* Only now, since both encodings above needed the files to send. */
    RemoveSentFiles(params, count);

    /* A new object, so nothing left from building the message can make the decoding checks pass. */
    p = Receiver();
    CHECK(p != NULL);
    if (p == NULL) return;
    for (i = 0; i < expected.size && step != STEP_DONE && step != STEP_ERROR; ++i) {
        int used = -1;
        step = zelk_stream_in(p, &expected.data[i], 1, &used);
        CHECK(used == 1);
    }
    /* Both halves are needed: a message reported done after 30 of 33 bytes leaves the loop with i
       = 30 and fails here. */
    CHECK(i == expected.size && step == STEP_DONE);
    CHECK(zelk_get_cmd(p) == cmd && zelk_get_seq(p) == seq && zelk_get_encrypt(p) == 0);
    CHECK(zelk_get_body_len(p) == expected.size - MESSAGE_HEADER_SIZE);
    CHECK(zelk_get_param_count(p) == count);
    ExpectListing(p, params, count);
    for (i = 0; i < count; ++i) ExpectParam(p, &params[i]);
    zelk_free(p);
    free(expected.data);
}

/* The argument-list calls: the worked example from one list, each way in. */
static int SetParamsThroughV(ZelkParser* p, ...) {
    int reached;
    va_list args;
    va_start(args, p);
    /* The call walks the list up to the closing 255 and returns 1 when it got there. Afterwards
       args may only be passed to va_end. */
    reached = zelk_set_params_v(p, 0, args);
    va_end(args);
    return reached;
}

/* ex is the last named parameter and so the one va_start needs. An int suits it, because C does
   not allow a type there that argument promotion would change. */
static void HeaderThroughV(ZelkParser* p, int ex, ...) {
    va_list args;
    va_start(args, ex);
    if (ex) {
        zelk_set_header_ex_v(p, 0x0102, 7, 0, args);
    } else {
        zelk_set_header_v(p, 0x0102, 7, 0, args);
    }
    va_end(args);
}

/* Groups of id, type and value, closed by 255 where the next id would stand. Bytes and words
   travel as int, as variadic arguments are promoted; the dword is cast so that its type is exactly
   unsigned int. */
#define WORKED_EXAMPLE_LIST \
    1, PT_BYTE, 0x2A, 2, PT_WORD, 0x1234, 3, PT_DWORD, (unsigned int)0x0A0B0C0D, 4, PT_STR, "hi", 255

static void ArgumentLists(void) {
    char path[1024];
    Bytes expected;
    int way;
    context = "argument lists";
    snprintf(path, sizeof path, "%s/worked_example.bin", vectors_dir);
    CHECK(ReadAll(path, &expected));
    if (expected.data == NULL) return;
    /* Four ways to the same 33 bytes: the variadic header call, its va_list form, the plain
       header's va_list form, and a header followed by SetParams. Each builds in a new object, so
       no way can profit from the one before. */
    for (way = 0; way < 4; ++way) {
        ZelkParser* p = zelk_alloc();
        Bytes got;
        if (p == NULL) {
            CHECK(p != NULL);
            continue;
        }
        switch (way) {
            case 0: zelk_set_header_ex(p, 0x0102, 7, 0, WORKED_EXAMPLE_LIST); break;
            case 1: HeaderThroughV(p, 1, WORKED_EXAMPLE_LIST); break;
            case 2: HeaderThroughV(p, 0, WORKED_EXAMPLE_LIST); break;
            default:
                zelk_set_header(p, 0x0102, 7, 0);
                CHECK(SetParamsThroughV(p, WORKED_EXAMPLE_LIST) == 1);
                break;
        }
        got = StreamOutAll(p);
        /* The context is the same for all four ways, so the number is printed to tell them apart. */
        if (!SameBytes(&got, &expected)) fprintf(stderr, "argument list way %d\n", way);
        CHECK(SameBytes(&got, &expected));
        free(got.data);
        zelk_free(p);
    }
    {
        /* The variadic SetParams, and a null GUID adding nothing. */
        ZelkParser* p = zelk_alloc();
        /* The cast is needed: in a variadic call a bare NULL may be passed as an int, narrower
           than the pointer that is read. The list still runs to its end and returns 1, with only
           id 9 added. */
        CHECK(zelk_set_params(p, 0, 9, PT_BYTE, 5, 8, PT_GUID, (const struct _GUID*)NULL, 255) == 1);
        zelk_add_guid_param(p, 7, NULL);
        CHECK(zelk_get_param_count(p) == 1 && zelk_get_param_type(p, 9) == PT_BYTE);
        zelk_free(p);
    }
    free(expected.data);
}

/* What the C interface holds beyond the members: the handle, copies, the
 * cipher with a const key, the version and the error texts. */
static void Interface(void) {
    /* Has to stay the key that the committed enciphered vectors were made with, or the decoding
       below fails. */
    static const unsigned char kKey[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                           0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    char path[1024];
    Bytes enciphered;
    ZelkParser* p;
    ZelkParser* copy;
    int used = -1;
    unsigned short cmd = 0, seq = 0;
    unsigned char count = 0, b = 0;

    context = "interface";
    /* The expected version is a macro from outside this source, so the check compares the linked
       library with what the build expects. */
    CHECK(strcmp(zelk_version(), ZELK_EXPECTED_VERSION) == 0);
    CHECK(zelk_error_text(ZELK_E_BAD_START) != NULL && zelk_error_text(ZELK_E_BAD_START)[0] != '\0');
    CHECK(strcmp(zelk_error_text(ZELK_E_BAD_START), zelk_error_text(ZELK_E_BAD_TYPE)) != 0);
    /* A code the library does not know must still give a text, so a host can print the result
       without a null test. */
    CHECK(zelk_error_text(-12345) != NULL);

    /* The enciphered worked example, deciphered under a key given as const. */
    snprintf(path, sizeof path, "%s/enc_worked_example.bin", vectors_dir);
    CHECK(ReadAll(path, &enciphered));
    p = Receiver();
    CHECK(p != NULL);
    if (p == NULL || enciphered.data == NULL) return;
    zelk_set_key(p, kKey);
    CHECK(zelk_stream_in_ex(p, enciphered.data, (int)enciphered.size, &used) == STEP_DONE);
    CHECK(used == (int)enciphered.size);
    zelk_get_header(p, &cmd, &count, &seq);
    /* The count comes from the message header and covers the four records of the worked example;
       the last check confirms that the body was marked as enciphered. */
    CHECK(cmd == 0x0102 && count == 4 && seq == 7 && zelk_get_encrypt(p) == 1);
    CHECK(zelk_get_error_code(p) == ZELK_E_NONE && zelk_get_error_offset(p) == 0);

    /* A clone holds the message and the key: it enciphers the same body,
     * which the original object (holding the key) deciphers again. */
    copy = zelk_clone(p);
    CHECK(copy != NULL);
    if (copy != NULL) {
        Bytes again;
        /* Takes the word out of the clone only, leaving three parameters. What p decodes
           afterwards can therefore only be the clone's message, not its own old one. */
        zelk_remove_param(copy, 2);
        again = StreamOutAll(copy);
        /* Offset 5 of the header holds the cipher flag, and more than 11 bytes means that a body
           follows the header. */
        CHECK(again.size > 11 && again.data[5] == 1);
        /* Drops the message but not the key: p deciphers the clone's bytes next without another
           zelk_set_key. The NULL in that call shows that the count of used bytes is optional. */
        zelk_reset(p, 0);
        CHECK(zelk_stream_in_ex(p, again.data, (int)again.size, NULL) == STEP_DONE);
        CHECK(zelk_get_param_count(p) == 3 && zelk_get_param_type(p, 2) == 0);
        CHECK(zelk_get_byte_param(p, 1, &b) == 1 && b == 0x2A);
        free(again.data);

        /* Assignment and exchange move messages between handles. */
        zelk_reset(copy, 0);
        /* The target comes first: copy takes over p's three parameters and header. */
        zelk_assign(copy, p);
        CHECK(zelk_get_param_count(copy) == 3 && zelk_get_cmd(copy) == 0x0102);
        /* Gives p a different, empty message first, so that the exchange shows in both directions:
           p must end with command 0x0102, and copy with command 5 and no parameters. */
        zelk_reset(p, 0);
        zelk_set_header(p, 5, 1, 0);
        zelk_exchange(p, copy);
        CHECK(zelk_get_cmd(p) == 0x0102 && zelk_get_cmd(copy) == 5 && zelk_get_param_count(copy) == 0);
        zelk_free(copy);
    }

    zelk_free(p);
    free(enciphered.data);
}

/* Why a call failed, as the C interface reports it: the reason and the
 * offset of the failing field. */
static void Errors(void) {
    char path[1024];
    Bytes worked;
    unsigned char damaged[33];
    /* One byte less than the 33-byte message, the closest case that has to be refused. */
    unsigned char small[32];
    ZelkParser* p;
    int used = -1;
    context = "errors";
    /* The committed worked example (33 bytes); the cases below damage copies. */
    Path(path, sizeof path, vectors_dir, "worked_example.bin");
    CHECK(ReadAll(path, &worked) && worked.size == sizeof damaged);
    /* The memcpy calls below read exactly sizeof damaged bytes, so a file of any other length ends
       the group here. */
    if (worked.data == NULL || worked.size != sizeof damaged) {
        free(worked.data);
        return;
    }
    p = zelk_alloc();
    CHECK(p != NULL);
    if (p == NULL) {
        free(worked.data);
        return;
    }

    /* A null out-argument to a Get call is refused, not written through. */
    CHECK(zelk_stream_in_ex(p, worked.data, (int)worked.size, &used) == STEP_DONE);
    CHECK(zelk_get_byte_param(p, 1, NULL) == 0 && zelk_get_error_code(p) == ZELK_E_BAD_ARGUMENT);
    /* A failed Get leaves its error in the object. The reset clears message and error, so the next
       check sees only what its own call reports. */
    zelk_reset(p, 0);
    CHECK(zelk_stream_in_ex(p, worked.data, (int)worked.size, &used) == STEP_DONE);
    CHECK(zelk_get_str_param(p, 4, NULL) == 0 && zelk_get_error_code(p) == ZELK_E_BAD_ARGUMENT);
    zelk_reset(p, 0);

    /* The first byte is not the start byte. */
    memcpy(damaged, worked.data, sizeof damaged);
    damaged[0] = 0x03;
    CHECK(zelk_stream_in_ex(p, damaged, (int)sizeof damaged, &used) == STEP_ERROR);
    CHECK(zelk_get_step(p) == STEP_ERROR);
    CHECK(zelk_get_error_code(p) == ZELK_E_BAD_START && zelk_get_error_offset(p) == 0);

    /* The third record has type 4, at offset 11 + 3 + 4. */
    zelk_reset(p, 0);
    CHECK(zelk_get_error_code(p) == ZELK_E_NONE);
    /* Copied afresh, so the start byte spoiled above is good again and the type at offset 18 is
       the only damage. */
    memcpy(damaged, worked.data, sizeof damaged);
    damaged[18] = 4;
    CHECK(zelk_stream_in_ex(p, damaged, (int)sizeof damaged, &used) == STEP_ERROR);
    CHECK(zelk_get_error_code(p) == ZELK_E_BAD_TYPE && zelk_get_error_offset(p) == 18);

    /* The 33-byte message does not fit into 32. */
    zelk_reset(p, 0);
    CHECK(zelk_stream_in_ex(p, worked.data, (int)worked.size, &used) == STEP_DONE);
    /* Keeps the message just decoded and readies it for streaming out; with 0 there would be
       nothing left to encode. */
    zelk_reset(p, 1);
    CHECK(zelk_stream_out_here(p, small, sizeof small) == -1);
    CHECK(zelk_get_error_code(p) == ZELK_E_BUFFER_TOO_SMALL);
    CHECK(strcmp(zelk_error_text(zelk_get_error_code(p)), zelk_error_text(ZELK_E_NONE)) != 0);
    zelk_free(p);
    /* Freeing NULL has to be allowed, as with free(). Like the next call, it returns nothing to
       check: the program only has to get past it. */
    zelk_free(NULL);
    zelk_shrink_memory();
    free(worked.data);
}

/* A peer's GUID record of any length: fewer than 16 bytes are no GUID (0 and
 * a zero GUID, nothing read past the value), 16 or more give the first 16. */
static void ReceivedGuids(void) {
    /* Paired by index with kFound: 15 is the longest value that is no GUID, 16 the exact size, and
       17 has one byte too many. */
    static const size_t kLengths[] = {0, 15, 16, 17};
    static const int kFound[] = {0, 0, 1, 1};
    size_t i;
    context = "received GUIDs";
    for (i = 0; i < COUNT(kLengths); ++i) {
        /* Room for the longest case: 11 header bytes, 6 for the record's type, id and length, 17
           of value, and 3 for the byte parameter behind it, 37 in all. */
        unsigned char m[11 + 6 + 17 + 3];
        const size_t n = kLengths[i];
        const size_t body = 6 + n + 3;
        struct _GUID g;
        static const struct _GUID zero;
        unsigned char b = 0;
        int used = -1;
        ZelkParser* p = zelk_alloc();
        CHECK(p != NULL);
        if (p == NULL) return;
        memset(m, 0, sizeof m);
        m[0] = 0x02;
        m[1] = 1;  /* command 1, sequence 0, plain, two records */
        m[6] = 2;
        /* The body is at most 6 + 17 + 3 = 26 bytes, so the lowest byte of the length is enough;
           the memset left the other three at zero. The record's own length below works the same
           way. */
        m[7] = (unsigned char)body;
        m[11] = PT_GUID;
        m[12] = 4;
        m[13] = (unsigned char)n;
        memcpy(m + 17, kGuidBytes, n < 16 ? n : 16);
        /* The 17th byte is one that must not turn up in the GUID read back. */
        if (n > 16) m[17 + 16] = 0xEE;
        /* A second record right behind the value. It is found only if the parser skipped exactly n
           bytes: with n = 15 it starts at offset 32 and the message ends at 35. */
        m[17 + n] = PT_BYTE;
        m[18 + n] = 5;
        m[19 + n] = 0xAA;
        CHECK(zelk_stream_in_ex(p, m, (int)(11 + body), &used) == STEP_DONE && used == (int)(11 + body));
        /* Filled with another value than zero, so for the short records the zero GUID must really
           have been written by the call. */
        memset(&g, 0x5A, sizeof g);
        CHECK(zelk_get_guid_param(p, 4, &g) == kFound[i]);
        CHECK(memcmp(&g, kFound[i] ? (const void*)kGuidBytes : (const void*)&zero, sizeof g) == 0);
        CHECK(zelk_get_byte_param(p, 5, &b) == 1 && b == 0xAA);
        zelk_free(p);
    }
}

/* Exit codes: 0 when all checks passed, 1 when any failed, 2 for a wrong argument count. The
   groups run on after a failure, so one run reports as many of them as it can. */
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s VECTORS_DIR WORK_DIR\n", argv[0]);
        return 2;
    }
    vectors_dir = argv[1];
    work_dir = argv[2];
    Vector("worked_example", 0x0102, 7, kWorkedExample, COUNT(kWorkedExample));
    /* Command and sequence are part of the compared header bytes, so they have to be the ones
       stored in the vector's file. */
    Vector("every_type", 0x7FFF, 0xFFFF, kEveryType, COUNT(kEveryType));
    ArgumentLists();
    Interface();
    Errors();
    ReceivedGuids();
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    puts("c interface ok");
    return 0;
}
