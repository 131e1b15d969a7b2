/* The compiled fast path of zelkparser: encode, decode and the streaming
 * decoder in C over the library's C interface.
 *
 * The module links to nothing but Python. The package loads the library as
 * it always has (through ctypes) and hands bind() the addresses of the calls
 * used here, so the extension uses the very library the package found.
 *
 * encode() gives None for whatever it does not take itself (VARIANTs, an
 * empty file record, hexadecimal strings and GUIDs, anything refused): the
 * package then encodes the call along the ctypes path, which also words
 * every refusal, so both paths give the same bytes and the same errors.
 * Decoding takes every message; a VARIANT's JSON comes from the package's
 * own function, handed to bind(). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#if defined(_WIN32)
#include <direct.h>
/* received_path() can then call getcwd by one name on every platform. */
#define getcwd _getcwd
#else
#include <unistd.h>
#endif

/* The step codes are compared with what stream_out and stream_in_ex return, and the PT_ codes are
   the type bytes that open each record. HEADER_SIZE is both what the walker gathers before its
   first step and where message_json() finds the first record. */
enum {
    STEP_ERROR = -1,
    STEP_DONE = 10,
    HEADER_SIZE = 11,
    MAX_PARAMS = 128,
    MAX_BODY_LEN = 1024000,
    E_NO_MEMORY = 3,
    E_SHORT_BODY = 16,
    PT_BYTE = 1, PT_WORD = 2, PT_DWORD = 3, PT_DATA = 16, PT_VARIANT = 17, PT_GUID = 18, PT_STR = 19, PT_FILE = 20,
};

typedef struct ZelkParser ZelkParser;

/* The calls used, filled by bind(); every length at the interface is 32-bit. */
static struct {
    /* bind() fills this struct with one memcpy from a table built in the order of kNames. A new
       call therefore needs its member here and its name at the same place there; the static
       assertion compares the sizes alone, so it does not notice two entries in the wrong order. */
    ZelkParser* (*alloc)(void);
    void (*free)(ZelkParser*);
    void (*set_header)(ZelkParser*, unsigned short, unsigned short, unsigned char);
    unsigned short (*get_cmd)(ZelkParser*);
    unsigned short (*get_seq)(ZelkParser*);
    unsigned char (*get_encrypt)(ZelkParser*);
    void (*set_encrypt)(ZelkParser*, unsigned char);
    unsigned char (*get_param_count)(ZelkParser*);
    void (*set_temp_path)(ZelkParser*, const char*);
    void (*reset)(ZelkParser*, int);
    void (*add_byte_param)(ZelkParser*, unsigned char, unsigned char);
    void (*add_word_param)(ZelkParser*, unsigned char, unsigned short);
    void (*add_dword_param)(ZelkParser*, unsigned char, uint32_t);
    void (*add_data_param)(ZelkParser*, unsigned char, const unsigned char*, uint32_t);
    void (*add_str_param)(ZelkParser*, unsigned char, const char*);
    void (*add_guid_param)(ZelkParser*, unsigned char, const void*);
    void (*add_file_param)(ZelkParser*, unsigned char, const char*);
    int (*get_file_param)(ZelkParser*, unsigned char, char**);
    void (*remove_param)(ZelkParser*, unsigned char);
    int (*get_param_at)(ZelkParser*, int, unsigned char*, unsigned char*);
    int (*stream_out)(ZelkParser*, unsigned char**, int*);
    int (*stream_in_ex)(ZelkParser*, const unsigned char*, int, int*);
    void (*set_key)(ZelkParser*, const unsigned char*);
    int (*get_error_code)(ZelkParser*);
    uint32_t (*get_error_offset)(ZelkParser*);
    const char* (*error_text)(int);
} L;

/* bind()'s names, in the order of the members above. */
static const char* const kNames[] = {
    "zelk_alloc", "zelk_free", "zelk_set_header", "zelk_get_cmd", "zelk_get_seq", "zelk_get_encrypt",
    "zelk_set_encrypt", "zelk_get_param_count", "zelk_set_temp_path", "zelk_reset", "zelk_add_byte_param",
    "zelk_add_word_param", "zelk_add_dword_param", "zelk_add_data_param", "zelk_add_str_param",
    "zelk_add_guid_param", "zelk_add_file_param", "zelk_get_file_param", "zelk_remove_param", "zelk_get_param_at",
    "zelk_stream_out",
    "zelk_stream_in_ex", "zelk_set_key", "zelk_get_error_code", "zelk_get_error_offset", "zelk_error_text",
};
#define NAME_COUNT (sizeof kNames / sizeof kNames[0])

/* Set by bind() once L is filled. ext_encode() and decoder_setup() test it before anything goes
   through L, whose pointers are null until then. */
static int bound = 0;
static PyObject* ErrorType;     /* zelkparser.Error */
static PyObject* variant_json;  /* blob -> dict of the VARIANT's fields */

/* Interned strings: the JSON form's keys and type names. */
static PyObject *s_cmd, *s_seq, *s_encrypt, *s_params, *s_param_count, *s_id, *s_type, *s_value, *s_hex, *s_path,
    *s_size, *s_vt, *s_lbound, *s_elements, *s_blob_hex, *s_wire_hex;
/* Indexed by the PT_ code, so 21 slots reach PT_FILE (20). Codes without a type, such as 4 to 15,
   stay NULL, and add_param() passes over them when it searches for a name. */
static PyObject* type_names[21];

/* ---- growable byte buffer ------------------------------------------------ */

typedef struct {
    /* NULL until the first buf_add(), owned by this struct and released by buf_free(). Growth may
       move it, so a pointer into it holds only until the next buf_add(). */
    unsigned char* data;
    size_t len, cap;
} Buf;

/* Appends n bytes, doubling the capacity until they fit: with 250 bytes held in 256 and 300 more
   to come, 550 are needed and the capacity goes 256, 512, 1024. On failure it returns -1 with
   MemoryError set, and the bytes already held stay as they were. */
static int buf_add(Buf* b, const unsigned char* p, size_t n) {
    if (b->len + n > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->len + n) cap *= 2;
        /* The result goes to its own pointer first: a failed realloc leaves the old block
           allocated, and b->data must still name it for buf_free(). */
        unsigned char* grown = PyMem_Realloc(b->data, cap);
        if (!grown) {
            PyErr_NoMemory();
            return -1;
        }
        b->data = grown;
        b->cap = cap;
    }
    memcpy(b->data + b->len, p, n);
    b->len += n;
    return 0;
}

/* Leaves an empty buffer that can be filled or freed again, which decoder_teardown() relies on
   when it runs more than once on the same decoder. */
static void buf_free(Buf* b) {
    PyMem_Free(b->data);
    b->data = NULL;
    b->len = b->cap = 0;
}

/* Lengths on the wire are little-endian: 01 02 00 00 gives 513. Each byte is widened before its
   shift, so a high top byte does not shift into the sign bit of an int. */
static uint32_t le32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Bytes of a fixed-size value, or 0 for a type whose record carries a 4-byte length after its type
   and id. */
static int scalar_size(unsigned t) { return t == PT_BYTE ? 1 : t == PT_WORD ? 2 : t == PT_DWORD ? 4 : 0; }

/* ---- the records of a message, from its bytes ----------------------------
 * Keeps the header and every record except file contents (a file record
 * keeps its 6-byte head) and enciphered bodies, which are counted past. */

typedef enum { W_HEAD, W_RECORD_HEAD, W_RECORD_LENGTH, W_RECORD_VALUE, W_SKIP, W_END } WalkState;

/* A state machine that follows the message bytes beside the library, however the chunks are cut.
   What it keeps is laid out as on the wire, less the bytes it counts past, so message_json() can
   later read the records one after another. */
typedef struct {
    Buf kept;
    WalkState state;
    WalkState after_skip;
    size_t need;       /* bytes still to keep before the state's next step */
    uint32_t skip;     /* bytes still to count past in W_SKIP */
    unsigned count;    /* records the header announces, 0 when none are read */
    /* A record counts once its value is complete, but a file record counts as soon as its length
       is read. message_json() takes this number as the count of records to read from kept. */
    unsigned seen;
    unsigned type;     /* of the record under way */
    /* Set when the header has its encryption byte set and announces both parameters and a body.
       The records then cannot be read from kept, and message_json() gets them through
       plain_records(). */
    int enciphered;
} Walker;

/* Begins a message but keeps the buffer's memory for reuse, so kept must already be zeroed or hold
   a valid block. decoder_setup() sees to that with its memset. */
static void walker_start(Walker* w) {
    w->kept.len = 0;
    w->state = W_HEAD;
    w->need = HEADER_SIZE;
    w->skip = 0;
    w->count = w->seen = 0;
    w->enciphered = 0;
}

/* Called after a finished record and once after the header. At least one record remains when seen
   differs from count, and its head is two bytes, the type and the id. */
static void walker_next_record(Walker* w) {
    if (w->seen == w->count) {
        w->state = W_END;
    } else {
        w->state = W_RECORD_HEAD;
        w->need = 2;
    }
}

/* The kept bytes of the state's unit are all there. */
static void walker_step(Walker* w) {
    /* The unit just completed is the last thing in kept, so its fields are read backwards from the
       end. For the 11-byte header, end[-6] is byte 5 (the encryption flag), end[-5] is byte 6 (the
       parameter count) and end - 4 is where the body length starts, at byte 7. */
    const unsigned char* end = w->kept.data + w->kept.len;
    switch (w->state) {
    case W_HEAD: {
        /* As the library reads it, a header without parameters or without a
         * body is the whole message. */
        uint32_t body = le32(end - 4);
        w->count = end[-5];
        if (w->count == 0 || body == 0) {
            w->count = 0;
            w->state = W_END;
        } else if (end[-6]) {
            /* With count back at 0, seen and count agree on no records, and the whole body is
               counted past as one stretch. */
            w->enciphered = 1;
            w->count = 0;
            w->skip = body;
            w->state = W_SKIP;
            w->after_skip = W_END;
        } else {
            walker_next_record(w);
        }
        break;
    }
    case W_RECORD_HEAD:
        /* The two bytes are type and id. Only the type steers the walk; the id stays in kept for
           message_json(). */
        w->type = end[-2];
        w->need = scalar_size(w->type);
        if (w->need) {
            w->state = W_RECORD_VALUE;
        } else {
            w->need = 4;
            w->state = W_RECORD_LENGTH;
        }
        break;
    case W_RECORD_LENGTH: {
        uint32_t n = le32(end - 4);
        /* The contents of a file go past uncounted in kept, so the record is complete here as far
           as kept is concerned. A length of 0 must not enter W_SKIP, because walker_feed() leaves
           that state only after it has taken bytes. */
        if (w->type == PT_FILE) {
            w->seen++;
            if (n) {
                w->skip = n;
                w->state = W_SKIP;
                w->after_skip = W_RECORD_HEAD;
            } else {
                walker_next_record(w);
            }
        } else if (n) {
            w->need = n;
            w->state = W_RECORD_VALUE;
        } else {
            /* An empty value has no bytes to wait for, so the record ends with its length.
               Entering W_RECORD_VALUE with need at 0 would leave walker_feed() without progress. */
            w->seen++;
            walker_next_record(w);
        }
        break;
    }
    case W_RECORD_VALUE:
        w->seen++;
        walker_next_record(w);
        break;
    case W_SKIP:
    case W_END:
        break;
    }
}

/* Takes a chunk of any size and carries on where the last one stopped. If a header arrives as 4
   and then 7 bytes, the first call leaves need at 7 and the second brings it to 0 and runs
   walker_step(). Bytes after W_END are ignored. Returns -1 with an exception set when memory runs
   out. */
static int walker_feed(Walker* w, const unsigned char* p, size_t n) {
    while (n) {
        if (w->state == W_END) return 0;
        if (w->state == W_SKIP) {
            /* A stretch to skip may span many chunks: of 1000 bytes of file contents with 300 at
               hand, 700 stay in skip for the next call. */
            size_t k = n < w->skip ? n : w->skip;
            w->skip -= (uint32_t)k;
            p += k;
            n -= k;
            if (!w->skip) {
                if (w->after_skip == W_END)
                    w->state = W_END;
                else
                    walker_next_record(w);
            }
            continue;
        }
        /* need is above 0 in every state that reaches this point (11, 2, 4, a scalar's size or a
           non-zero length), so each turn of the loop takes at least one byte. */
        size_t k = n < w->need ? n : w->need;
        if (buf_add(&w->kept, p, k) < 0) return -1;
        w->need -= k;
        p += k;
        n -= k;
        if (!w->need) walker_step(w);
    }
    return 0;
}

/* ---- JSON of a received message --------------------------------------------- */

static const char kHex[] = "0123456789abcdef";

/* Two lower-case digits per byte: A5 gives "a5". A maximum character of 127 makes PyUnicode_New
   return a string with one byte per character, which can be filled in place while nobody else
   holds it. With n at 0 the result is the empty string. */
static PyObject* hex_of(const unsigned char* p, size_t n) {
    PyObject* s = PyUnicode_New((Py_ssize_t)(2 * n), 127);
    if (!s) return NULL;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(s);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = (Py_UCS1)kHex[p[i] >> 4];
        out[2 * i + 1] = (Py_UCS1)kHex[p[i] & 15];
    }
    return s;
}

/* Writes 38 characters: two braces, 32 digits and four hyphens. The order table reverses the bytes
   inside the first three fields, so 67 45 23 01 at the start of b is shown as 01234567. The text
   gets no final zero, hence the explicit length at the end. */
static PyObject* guid_text(const unsigned char* b) {
    char text[39];
    static const char up[] = "0123456789ABCDEF";
    /* The first three fields are little-endian numbers, the rest bytes. */
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    char* o = text;
    *o++ = '{';
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
        *o++ = up[b[order[i]] >> 4];
        *o++ = up[b[order[i]] & 15];
    }
    *o++ = '}';
    return PyUnicode_FromStringAndSize(text, o - text);
}

/* Steals value; 0, or -1 with an exception set. */
static int put(PyObject* d, PyObject* key, PyObject* value) {
    /* Lets callers pass a constructor's result straight in: a NULL means the constructor has
       already set the exception. */
    if (!value) return -1;
    int r = PyDict_SetItem(d, key, value);
    Py_DECREF(value);
    return r;
}

/* The path of a received file: the library's name, made absolute when the
 * decoder was given the current directory as ".". */
static PyObject* received_path(const char* name, int in_cwd) {
    /* A name that does not begin with a dot and a separator is given back as it stands. Otherwise
       the dot is replaced by the current directory and the separator found in the name is kept:
       "./a" in /tmp becomes /tmp/a. */
    if (!in_cwd || name[0] != '.' || (name[1] != '/' && name[1] != '\\')) return PyUnicode_DecodeFSDefault(name);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return PyErr_SetFromErrno(PyExc_OSError);
    PyObject* raw = PyBytes_FromFormat("%s%c%s", cwd, name[1], name + 2);
    if (!raw) return NULL;
    PyObject* path = PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(raw), PyBytes_GET_SIZE(raw));
    Py_DECREF(raw);
    return path;
}

/* Builds the dictionary of one record. n is the value's length, and for a file the length of its
   contents; value then points past the record's head and is not read, since the contents were not
   kept. Returns a new reference, or NULL with an exception set. */
static PyObject* record_json(ZelkParser* p, int in_cwd, unsigned type, unsigned id, uint32_t n,
                             const unsigned char* value) {
    PyObject* q = PyDict_New();
    if (!q) return NULL;
    if (put(q, s_id, PyLong_FromLong(id)) < 0) goto fail;
    if (PyDict_SetItem(q, s_type, type_names[type]) < 0) goto fail;
    switch (type) {
    case PT_BYTE:
    case PT_WORD:
    case PT_DWORD: {
        unsigned long v = 0;
        /* Scalars are stored high byte first, unlike the lengths: a word of 01 02 is 1 * 256 + 2 =
           258. */
        for (uint32_t i = 0; i < n; i++) v = v << 8 | value[i];
        if (put(q, s_value, PyLong_FromUnsignedLong(v)) < 0) goto fail;
        break;
    }
    case PT_DATA:
        if (put(q, s_hex, hex_of(value, n)) < 0) goto fail;
        break;
    case PT_STR: {
        /* As zelk decode shows it, so that encoding it again gives the same
         * bytes: characters and their zero (or no bytes) as "value", other
         * bytes and their zero as "hex" (a zero alone: ""), bytes without a
         * final zero as "wire_hex". */
        if (n && value[n - 1] != 0) {
            if (put(q, s_wire_hex, hex_of(value, n)) < 0) goto fail;
            break;
        }
        /* The final zero is not part of the text. The bytes "hi" and a zero give n = 3, len = 2
           and the value "hi"; a lone zero gives n = 1, len = 0 and the hex form ""; no bytes at
           all give the value "". */
        uint32_t len = n ? n - 1 : 0;
        PyObject* text = (n && !len) || memchr(value, 0, len)
                             ? NULL
                             : PyUnicode_DecodeUTF8((const char*)value, len, NULL);
        if (text) {
            if (put(q, s_value, text) < 0) goto fail;
        } else {
            /* Bytes that are not UTF-8 leave a decoding error set. It is dropped here because the
               hex form takes over, and a result returned with an exception pending would be an
               error to Python. */
            PyErr_Clear();
            if (put(q, s_hex, hex_of(value, len)) < 0) goto fail;
        }
        break;
    }
    case PT_GUID:
        /* Only 16 bytes can be written as a GUID; a record of another length is shown as its raw
           bytes. */
        if (n == 16) {
            if (put(q, s_value, guid_text(value)) < 0) goto fail;
        } else if (put(q, s_hex, hex_of(value, n)) < 0) {
            goto fail;
        }
        break;
    case PT_FILE: {
        char* name = NULL;
        /* The library finds the file by id, so this gives the right name only if earlier records
           with the same id have been removed, as message_json() does after each record. Without a
           name the record shows its size alone. */
        if (L.get_file_param(p, (unsigned char)id, &name) && name && name[0]) {
            if (put(q, s_path, received_path(name, in_cwd)) < 0) goto fail;
        }
        if (put(q, s_size, PyLong_FromUnsignedLong(n)) < 0) goto fail;
        break;
    }
    case PT_VARIANT: {
        PyObject* blob = PyBytes_FromStringAndSize((const char*)value, n);
        if (!blob) goto fail;
        /* The function returns a dictionary whose entries are merged into the record beside its id
           and type. */
        PyObject* fields = PyObject_CallOneArg(variant_json, blob);
        Py_DECREF(blob);
        if (!fields) goto fail;
        int rc = PyDict_Update(q, fields);
        Py_DECREF(fields);
        if (rc < 0) goto fail;
        break;
    }
    default:
        PyErr_Format(PyExc_KeyError, "%u", type);
        goto fail;
    }
    return q;
fail:
    Py_DECREF(q);
    return NULL;
}

/* Raises Error(text, code, offset, position); steals the three objects. */
static PyObject* make_error(PyObject* text, int code, PyObject* offset, PyObject* position) {
    /* A NULL argument means that building it failed and set an exception, which is left in place.
       The function returns NULL on every path, so a caller can return its result directly. */
    if (!text || !offset || !position) {
        Py_XDECREF(text);
        Py_XDECREF(offset);
        Py_XDECREF(position);
        return NULL;
    }
    PyObject* exc = PyObject_CallFunction(ErrorType, "OiOO", text, code, offset, position);
    Py_DECREF(text);
    Py_DECREF(offset);
    Py_DECREF(position);
    if (exc) {
        PyErr_SetObject(ErrorType, exc);
        Py_DECREF(exc);
    }
    return NULL;
}

static const char* reason_of(int code) { return code ? L.error_text(code) : "the library gave no reason"; }

/* The records of a received enciphered message, streamed out again as
 * plain into w. */
static int plain_records(ZelkParser* p, Walker* w) {
    /* message_json() reports this flag after the call, so it is put back at the end on the error
       path too. */
    unsigned char flag = L.get_encrypt(p);
    /* The flag must be off before streaming: the walker reads it from the header produced here and
       would otherwise count past the body again instead of keeping the records. */
    L.set_encrypt(p, 0);
    L.reset(p, 1);
    walker_start(w);
    int rc = 0;
    for (;;) {
        unsigned char* piece = NULL;
        int len = 0;
        int step = L.stream_out(p, &piece, &len);
        if (step == STEP_ERROR) {
            int code = L.get_error_code(p);
            make_error(PyUnicode_FromFormat("the message cannot be encoded: %s", reason_of(code)), code,
                       Py_NewRef(Py_None), Py_NewRef(Py_None));
            rc = -1;
            break;
        }
        if (walker_feed(w, piece, (size_t)len) < 0) {
            rc = -1;
            break;
        }
        if (step == STEP_DONE) break;
    }
    L.reset(p, 1);
    L.set_encrypt(p, flag);
    return rc;
}

/* Builds the dictionary of a completed message. It empties p's table as it goes, so it can run
   once per message, and the caller resets or closes the object afterwards. The plain walker is
   filled only when the message was enciphered. */
static PyObject* message_json(ZelkParser* p, int in_cwd, Walker* received, Walker* plain) {
    Walker* w = received;
    if (received->enciphered) {
        if (plain_records(p, plain) < 0) return NULL;
        w = plain;
    }
    PyObject* j = PyDict_New();
    /* Set before the first jump to fail, which releases params whether or not the list has been
       made. */
    PyObject* params = NULL;
    if (!j) return NULL;
    if (put(j, s_cmd, PyLong_FromLong(L.get_cmd(p))) < 0 || put(j, s_seq, PyLong_FromLong(L.get_seq(p))) < 0 ||
        put(j, s_encrypt, PyLong_FromLong(L.get_encrypt(p))) < 0)
        goto fail;
    params = PyList_New(0);
    if (!params) goto fail;
    /* Lookups go by id, the first slot with the id deciding; taking each
     * parameter out once read makes duplicates come in wire order. */
    const unsigned char* at = w->kept.data + HEADER_SIZE;
    for (unsigned k = 0; k < w->seen; k++) {
        unsigned type = at[0], id = at[1];
        uint32_t n;
        const unsigned char* value;
        /* The step to the next record follows what the walker kept: a word takes 2 + 2 = 4 bytes,
           data of length 5 takes 6 + 5 = 11, and a file takes 6 whatever its length says. */
        if (scalar_size(type)) {
            n = (uint32_t)scalar_size(type);
            value = at + 2;
            at += 2 + n;
        } else {
            n = le32(at + 2);
            value = at + 6;
            at += type == PT_FILE ? 6 : 6 + n;
        }
        PyObject* q = record_json(p, in_cwd, type, id, n, value);
        if (!q) goto fail;
        int rc = PyList_Append(params, q);
        Py_DECREF(q);
        if (rc < 0) goto fail;
        L.remove_param(p, (unsigned char)id);
    }
    if (PyDict_SetItem(j, s_params, params) < 0) goto fail;
    /* Covers a header that announces parameters but no body: there are no records to list, yet the
       library holds a count. No parameter has been removed on this path, so the count is still the
       one received. */
    if (w->seen == 0 && L.get_param_count(p)) {
        if (put(j, s_param_count, PyLong_FromLong(L.get_param_count(p))) < 0) goto fail;
    }
    Py_DECREF(params);
    return j;
fail:
    Py_XDECREF(params);
    Py_DECREF(j);
    return NULL;
}

/* ---- the streaming decoder ---------------------------------------------- */

typedef struct {
    /* Holds no references to Python objects, so ext_decode() can also use one as a plain local
       variable and the type needs no garbage collection support. */
    PyObject_HEAD
    ZelkParser* p;
    Walker walker;     /* the message under way */
    Walker plain;      /* an enciphered one's records, read back */
    int under_way;     /* walker holds a message begun */
    /* position counts the bytes taken over all messages, and start is its value when the latest
       message began. Neither is set back between messages, so both are offsets into the whole
       stream. */
    unsigned long long position, start;
    /* Kept here because decoder_close() frees the parser object; decoder_fresh() hands the key to
       the next one. */
    unsigned char key[16];
    int has_key;
    /* The decoder's own copy, allocated with PyMem_Malloc and needed again for each new parser
       object. */
    char* dir;
    int in_cwd;        /* dir is ".": received files go to the current directory */
} Decoder;

/* The files of a message that is not given back (refused, cut off, or
 * dropped) are removed: they arrived whole, but no message names them to the
 * host. Empties p's table. */
static void remove_message_files(ZelkParser* p) {
    /* Always the first parameter listed: it is also the first of its id, so
     * the calls by id reach it, and removing it brings the next one first. */
    unsigned char id, type;
    while (L.get_param_at(p, 0, &id, &type)) {
        char* name = NULL;
        /* The file is deleted before its parameter is removed, while the name and type still come
           from the entry at the head of the table. */
        if (type == PT_FILE && L.get_file_param(p, id, &name) && name && name[0]) remove(name);
        L.remove_param(p, id);
    }
}

/* Drops the message under way with its files and frees the parser object. The stream position and
   the settings stay, so a later decoder_next() makes a new object and starts a message at the
   present position. Calling it again does nothing. */
static void decoder_close(Decoder* d) {
    if (d->p) {
        if (d->under_way) {
            /* Rewinding closes and deletes a file that did not arrive whole;
             * the table stays for the files that did. */
            L.reset(d->p, 1);
            remove_message_files(d->p);
        }
        L.free(d->p);
        d->p = NULL;
    }
    d->under_way = 0;
}

/* Has two separate parts: it makes and configures a parser object if there is none, and opens a
   message if none is under way. After a completed message only the second part runs, because the
   object is kept. */
static int decoder_fresh(Decoder* d) {
    if (!d->p) {
        d->p = L.alloc();
        if (!d->p) {
            make_error(PyUnicode_FromString("no parser object could be had"), E_NO_MEMORY, Py_NewRef(Py_None),
                       Py_NewRef(Py_None));
            return -1;
        }
        if (d->has_key) L.set_key(d->p, d->key);
        /* The library puts the separator between directory and name. */
        L.set_temp_path(d->p, d->dir);
    }
    if (!d->under_way) {
        walker_start(&d->walker);
        d->start = d->position;
        d->under_way = 1;
    }
    return 0;
}

/* Chunks of 65536 bytes or more are handed to the library without the interpreter lock. */
enum { kReleaseAbove = 1 << 16 };

/* The next message that ends in data[*at..len), advancing *at past it; None
 * when the data ends first (all of it taken); NULL with Error set when the
 * stream is malformed, the message under way then dropped. */
static PyObject* decoder_next(Decoder* d, const unsigned char* data, Py_ssize_t len, Py_ssize_t* at) {
    while (*at < len) {
        if (decoder_fresh(d) < 0) return NULL;
        Py_ssize_t left = len - *at;
        int used = 0, step;
        /* The library takes an int length. More data than that goes in over several turns of the
           loop. */
        int n = left > INT_MAX ? INT_MAX : (int)left;
        if (n >= kReleaseAbove) {
            /* Large chunks can mean file contents going to disk: other
             * threads run meanwhile, as they do around a ctypes call. */
            Py_BEGIN_ALLOW_THREADS
            step = L.stream_in_ex(d->p, data + *at, n, &used);
            Py_END_ALLOW_THREADS
        } else {
            step = L.stream_in_ex(d->p, data + *at, n, &used);
        }
        /* The walker gets exactly the bytes the library took, no more, so both stand at the same
           place in the message and the bytes after its end are left for the next one. */
        if (walker_feed(&d->walker, data + *at, (size_t)used) < 0) {
            decoder_close(d);
            return NULL;
        }
        *at += used;
        d->position += (unsigned long long)used;
        if (step == STEP_ERROR) {
            /* Code and offset must be read before decoder_close(), which frees the object they
               come from. The offset counts from the start of the message: with start at 100 and
               offset 7, the trouble lies at byte 107 of the stream. */
            int code = L.get_error_code(d->p);
            uint32_t offset = L.get_error_offset(d->p);
            const char* reason = reason_of(code);
            unsigned long long start = d->start;
            PyObject* text = PyUnicode_FromFormat(
                "the message at stream offset %llu is malformed: %s (at byte %lu of the message)", start, reason,
                (unsigned long)offset);
            decoder_close(d);
            return make_error(text, code, PyLong_FromUnsignedLong(offset), PyLong_FromUnsignedLongLong(start));
        }
        if (step == STEP_DONE) {
            /* The walker's copy and the library's table both describe the finished message here.
               Resetting the object first would take away the file names and the parameters of an
               enciphered message. */
            PyObject* m = message_json(d->p, d->in_cwd, &d->walker, &d->plain);
            if (!m) {
                decoder_close(d);
                return NULL;
            }
            /* The next message starts in the same object. */
            L.reset(d->p, 0);
            d->under_way = 0;
            return m;
        }
        /* The library took nothing and did not finish, so another turn with the same bytes would
           not end. The caller gets None with *at short of the end. */
        if (used == 0) break;
    }
    Py_RETURN_NONE;
}

/* Every field that decoder_teardown() reads is set before the first check that can fail, so a
   caller may tear the decoder down after any result. The parser object is not made here but on the
   first byte decoded. */
static int decoder_setup(Decoder* d, PyObject* key, PyObject* dir) {
    d->p = NULL;
    d->under_way = 0;
    d->position = d->start = 0;
    d->has_key = 0;
    d->dir = NULL;
    memset(&d->walker, 0, sizeof d->walker);
    memset(&d->plain, 0, sizeof d->plain);
    if (!bound) {
        PyErr_SetString(PyExc_RuntimeError, "the extension is not bound to the library");
        return -1;
    }
    if (key != Py_None) {
        if (!PyBytes_Check(key) || PyBytes_GET_SIZE(key) != 16) {
            PyErr_SetString(PyExc_ValueError, "a key has 16 bytes");
            return -1;
        }
        memcpy(d->key, PyBytes_AS_STRING(key), 16);
        d->has_key = 1;
    }
    /* Asking the system for the current directory costs more than decoding
     * a small message; it is asked only when a file arrives. */
    const char* path;
    d->in_cwd = dir == Py_None;
    if (d->in_cwd) {
        path = ".";
    } else if (PyBytes_Check(dir)) {
        path = PyBytes_AS_STRING(dir);
    } else {
        PyErr_SetString(PyExc_TypeError, "the files directory is bytes");
        return -1;
    }
    /* The copy is needed because path may point into the caller's bytes object, which nothing here
       keeps alive. It ends at the first zero byte. */
    size_t n = strlen(path) + 1;
    d->dir = PyMem_Malloc(n);
    if (!d->dir) {
        PyErr_NoMemory();
        return -1;
    }
    memcpy(d->dir, path, n);
    return 0;
}

/* Shared by Decoder_init(), Decoder_dealloc() and ext_decode(). It leaves null pointers and empty
   buffers, so a second run finds nothing to release. */
static void decoder_teardown(Decoder* d) {
    decoder_close(d);
    buf_free(&d->walker.kept);
    buf_free(&d->plain.kept);
    PyMem_Free(d->dir);
    d->dir = NULL;
}

static int Decoder_init(Decoder* d, PyObject* args, PyObject* kw) {
    PyObject *key, *dir;
    (void)kw;
    if (!PyArg_ParseTuple(args, "OO", &key, &dir)) return -1;
    /* Python code may call __init__ again on a live object, and what the earlier call allocated
       must go first. On a new object this finds only zeros. */
    decoder_teardown(d);
    return decoder_setup(d, key, dir);
}

static PyObject* Decoder_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
    (void)args;
    (void)kw;
    /* tp_alloc returns zeroed memory, which is the state decoder_teardown() needs if __init__
       fails early or never runs. A NULL from it is passed on with its exception. */
    Decoder* d = (Decoder*)type->tp_alloc(type, 0);
    return (PyObject*)d;
}

/* Dropping the last reference in the middle of a message also deletes the files that message had
   brought. */
static void Decoder_dealloc(Decoder* d) {
    decoder_teardown(d);
    Py_TYPE(d)->tp_free((PyObject*)d);
}

/* next(data, at) -> (message or None, at) */
static PyObject* Decoder_next(Decoder* d, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "next(data, at)");
        return NULL;
    }
    /* The buffer stays held until decoder_next() returns, so the bytes cannot go away while the
       interpreter lock is released. */
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return NULL;
    Py_ssize_t at = PyLong_AsSsize_t(args[1]);
    PyObject* m = NULL;
    if (!(at == -1 && PyErr_Occurred())) {
        /* A position outside the data is treated as its end, so the call returns None with the
           data's length and decodes nothing. */
        if (at < 0 || at > view.len) at = view.len;
        m = decoder_next(d, view.buf, view.len, &at);
    }
    PyBuffer_Release(&view);
    if (!m) return NULL;
    /* The N format hands the reference to m over to the tuple, so m is not released here. */
    PyObject* r = Py_BuildValue("(Nn)", m, at);
    return r;
}

static PyObject* Decoder_close(Decoder* d, PyObject* unused) {
    (void)unused;
    decoder_close(d);
    Py_RETURN_NONE;
}

static PyObject* Decoder_pending(Decoder* d, PyObject* unused) {
    (void)unused;
    /* under_way alone is not enough: decoder_fresh() sets it before the library has taken a byte. */
    return PyBool_FromLong(d->under_way && d->position > d->start);
}

static PyObject* Decoder_get_position(Decoder* d, void* unused) {
    (void)unused;
    return PyLong_FromUnsignedLongLong(d->position);
}

/* Changes only when a message begins, so after a completed message it still tells where that one
   started. */
static PyObject* Decoder_get_start(Decoder* d, void* unused) {
    (void)unused;
    return PyLong_FromUnsignedLongLong(d->start);
}

static PyMethodDef Decoder_methods[] = {
    {"next", (PyCFunction)(void (*)(void))Decoder_next, METH_FASTCALL, "next(data, at) -> (message or None, at)"},
    {"close", (PyCFunction)Decoder_close, METH_NOARGS, "drops the message under way"},
    {"pending", (PyCFunction)Decoder_pending, METH_NOARGS, "a message has begun and not ended"},
    {NULL, NULL, 0, NULL},
};

/* The missing setters make both attributes read-only. */
static PyGetSetDef Decoder_getset[] = {
    {"position", (getter)Decoder_get_position, NULL, "bytes of the stream taken", NULL},
    {"start", (getter)Decoder_get_start, NULL, "where the message under way began", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* Without the base type flag Python code cannot subclass it, and without the garbage collection
   flag tp_alloc and tp_free work on plain objects. */
static PyTypeObject DecoderType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "zelkparser._ext.Decoder",
    .tp_basicsize = sizeof(Decoder),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Decoder(key or None, files directory as bytes or None for the current one)",
    .tp_new = Decoder_new,
    .tp_init = (initproc)Decoder_init,
    .tp_dealloc = (destructor)Decoder_dealloc,
    .tp_methods = Decoder_methods,
    .tp_getset = Decoder_getset,
};

/* Deletes the received files the messages in list name: decode() raises
 * instead of giving them back. Keeps the exception set. */
static void remove_given_files(PyObject* list) {
    /* The pending exception is put aside because the dictionary lookups and path encoding below
       must not run with one set, and an error of their own must not replace it. */
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject* params = PyDict_GetItem(PyList_GET_ITEM(list, i), s_params);
        if (!params || !PyList_Check(params)) continue;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(params); k++) {
            /* Only a file record with a name has this key, so other records are passed over. */
            PyObject* path = PyDict_GetItem(PyList_GET_ITEM(params, k), s_path);
            PyObject* raw = path ? PyUnicode_EncodeFSDefault(path) : NULL;
            if (raw) remove(PyBytes_AS_STRING(raw));
            Py_XDECREF(raw);
            PyErr_Clear();
        }
    }
    PyErr_Restore(type, value, tb);
}

/* decode(data, key, dir) -> list of messages */
static PyObject* ext_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "decode(data, key, dir)");
        return NULL;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return NULL;
    /* A decoder without an object header in use: the functions called on it touch only the fields
       after it. */
    Decoder d;
    PyObject* out = NULL;
    if (decoder_setup(&d, args[1], args[2]) < 0) goto done;
    out = PyList_New(0);
    if (!out) goto done;
    Py_ssize_t at = 0;
    /* Each turn yields one message and moves at past it. Empty data skips the loop and gives an
       empty list. */
    while (at < view.len) {
        PyObject* m = decoder_next(&d, view.buf, view.len, &at);
        if (!m) {
            remove_given_files(out);
            Py_CLEAR(out);
            goto done;
        }
        if (m == Py_None) {
            Py_DECREF(m);
            break;
        }
        int rc = PyList_Append(out, m);
        Py_DECREF(m);
        if (rc < 0) {
            Py_CLEAR(out);
            goto done;
        }
    }
    /* Bytes were taken for a message that did not end. The complete messages before it are given
       up too, with their files, since the caller gets an exception instead of a list;
       decoder_teardown() below removes the files of the unfinished one. */
    if (d.under_way && d.position > d.start) {
        remove_given_files(out);
        Py_CLEAR(out);
        make_error(PyUnicode_FromFormat("the stream ends inside the message at offset %llu", d.start), E_SHORT_BODY,
                   Py_NewRef(Py_None), PyLong_FromUnsignedLongLong(d.start));
    }
done:
    /* Reached from every path after the buffer was obtained. After a clean end no message is under
       way, so the files named in the returned list stay. */
    decoder_teardown(&d);
    PyBuffer_Release(&view);
    return out;
}

/* ---- encoding ------------------------------------------------------------- */

enum { TAKEN = 1, DECLINED = 0, FAILED = -1 };

/* An unsigned integer of at most top, as the JSON form takes it. */
static int uint_of(PyObject* v, unsigned long top, unsigned long* out) {
    /* A bool is an int to Python, so True would pass as 1 without its own test. A NULL from a
       failed lookup is declined as well, which lets callers pass the lookup in directly. */
    if (!v || !PyLong_Check(v) || PyBool_Check(v)) return DECLINED;
    unsigned long x = PyLong_AsUnsignedLong(v);
    /* The value that marks an error can also be a real number where unsigned long has 32 bits, so
       the exception decides. Negative and too large numbers end here, and the error is cleared
       because declining must leave none. */
    if (x == (unsigned long)-1 && PyErr_Occurred()) {
        PyErr_Clear();
        return DECLINED;
    }
    if (x > top) return DECLINED;
    *out = x;
    return TAKEN;
}

/* Identity is tried first, since names are interned and keys written as literals usually are too.
   The comparison by content catches equal strings built at run time. */
static int one_of(PyObject* key, PyObject* const* names, int count) {
    if (!PyUnicode_CheckExact(key)) return 0;
    for (int i = 0; i < count; i++)
        if (key == names[i]) return 1;
    for (int i = 0; i < count; i++)
        if (PyUnicode_Compare(key, names[i]) == 0) return 1;
    return 0;
}

/* One unknown key is enough to decline the dictionary, so it is left to the other path rather than
   silently ignored. */
static int keys_within(PyObject* d, PyObject* const* names, int count) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!one_of(k, names, count)) return 0;
    return 1;
}

static int hex_digit(unsigned c) {
    if (c >= '0' && c <= '9') return (int)(c - '0');
    if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
    return -1;
}

/* Plain hexadecimal digits only; anything else is left to the ctypes path. */
static int unhex(const char* s, Py_ssize_t n, unsigned char* out) {
    /* An odd count leaves a digit without its partner. For a good pair the first digit is the high
       half: "4f" gives 4 * 16 + 15 = 79. After a failure out may be partly written. */
    if (n % 2) return 0;
    for (Py_ssize_t i = 0; i < n; i += 2) {
        int hi = hex_digit((unsigned char)s[i]), lo = hex_digit((unsigned char)s[i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i / 2] = (unsigned char)(hi << 4 | lo);
    }
    return 1;
}

/* {01234567-89AB-CDEF-0123-456789ABCDEF}, braces optional, as the GUID's
 * 16 bytes in memory. */
static int guid_of(PyObject* v, unsigned char out[16]) {
    if (!PyUnicode_Check(v) || !PyUnicode_IS_ASCII(v)) return 0;
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(v, &n);
    if (!s) {
        PyErr_Clear();
        return 0;
    }
    /* Dropping the braces turns 38 characters into 36, so the hyphen positions below fit both
       spellings. */
    if (n == 38 && s[0] == '{' && s[37] == '}') {
        s++;
        n -= 2;
    }
    if (n != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return 0;
    char digits[32];
    int k = 0;
    for (int i = 0; i < 36; i++) {
        if (s[i] == '-') continue;
        if (k == 32) return 0;
        digits[k++] = s[i];
    }
    unsigned char raw[16];
    /* A hyphen in a further place leaves fewer than 32 digits and is caught by the count;
       characters that are not digits are caught by unhex(). */
    if (k != 32 || !unhex(digits, 32, raw)) return 0;
    /* The table only swaps pairs of places (0 with 3, 1 with 2, 4 with 5, 6 with 7), so it undoes
       itself and is the same one guid_text() uses for the other direction. */
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; i++) out[i] = raw[order[i]];
    return 1;
}

/* Adds one parameter from its dictionary to p. DECLINED may come with an exception still set by a
   lookup, which encode_one() clears; FAILED comes with one that must reach the caller. */
static int add_param(ZelkParser* p, PyObject* q) {
    static PyObject* allowed[10];
    /* Filled on first use, because the interned strings do not exist before the module is
       initialized. The wire_hex key is not among them, so a string in that form is declined. */
    if (!allowed[0]) {
        PyObject* names[10] = {s_id, s_type, s_value, s_hex, s_path, s_size, s_vt, s_lbound, s_elements, s_blob_hex};
        memcpy(allowed, names, sizeof names);
    }
    if (!PyDict_CheckExact(q) || !keys_within(q, allowed, 10)) return DECLINED;
    unsigned long id, v;
    PyObject* type = PyDict_GetItemWithError(q, s_type);
    if (!type || uint_of(PyDict_GetItemWithError(q, s_id), 255, &id) != TAKEN) return DECLINED;
    int code = 0;
    for (int t = 1; t <= PT_FILE && !code; t++)
        if (type_names[t] && one_of(type, &type_names[t], 1)) code = t;
    PyObject* value = PyDict_GetItemWithError(q, s_value);
    PyObject* hex = PyDict_GetItemWithError(q, s_hex);
    unsigned char pid = (unsigned char)id;
    /* The add calls return nothing, so the count before and after is the only sign here that the
       library took the parameter. */
    unsigned before = L.get_param_count(p);
    switch (code) {
    case PT_BYTE:
        if (uint_of(value, 0xFF, &v) != TAKEN) return DECLINED;
        L.add_byte_param(p, pid, (unsigned char)v);
        break;
    case PT_WORD:
        if (uint_of(value, 0xFFFF, &v) != TAKEN) return DECLINED;
        L.add_word_param(p, pid, (unsigned short)v);
        break;
    case PT_DWORD:
        if (uint_of(value, 0xFFFFFFFFul, &v) != TAKEN) return DECLINED;
        L.add_dword_param(p, pid, (uint32_t)v);
        break;
    case PT_DATA: {
        if (!hex || !PyUnicode_Check(hex)) return DECLINED;
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(hex, &n);
        if (!s) {
            PyErr_Clear();
            return DECLINED;
        }
        /* Checked before the allocation, so an oversized text costs no memory. An odd number of
           digits passes here and is turned down by unhex(). */
        if (n / 2 > MAX_BODY_LEN) return DECLINED;
        unsigned char small[512];
        /* Up to 512 bytes, which is 1024 digits, are decoded on the stack, and only longer data
           needs an allocation. */
        unsigned char* b = n / 2 <= (Py_ssize_t)sizeof small ? small : PyMem_Malloc(n / 2 + 1);
        if (!b) {
            PyErr_NoMemory();
            return FAILED;
        }
        int ok = unhex(s, n, b);
        if (ok) L.add_data_param(p, pid, b, (uint32_t)(n / 2));
        if (b != small) PyMem_Free(b);
        if (!ok) return DECLINED;
        break;
    }
    case PT_STR: {
        if (hex || !value || !PyUnicode_Check(value)) return DECLINED;
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(value, &n);
        if (!s) {
            PyErr_Clear();
            return DECLINED;
        }
        /* The library gets a zero-terminated string, so a zero inside would cut it short. The
           limit includes the final zero, which leaves 1023999 bytes of text at most. */
        if (memchr(s, 0, (size_t)n) || n + 1 > MAX_BODY_LEN) return DECLINED;
        L.add_str_param(p, pid, s);
        break;
    }
    case PT_GUID: {
        unsigned char g[16];
        if (hex || !value || !guid_of(value, g)) return DECLINED;
        L.add_guid_param(p, pid, g);
        break;
    }
    case PT_FILE: {
        PyObject* path = PyDict_GetItemWithError(q, s_path);
        if (!path || !PyUnicode_Check(path)) return DECLINED;
        PyObject* raw = PyUnicode_EncodeFSDefault(path);
        if (!raw) {
            PyErr_Clear();
            return DECLINED;
        }
        Py_ssize_t n = PyBytes_GET_SIZE(raw);
        /* The path must have 1 to 259 bytes in the file system's encoding, which can be more than
           its number of characters. */
        if (n < 1 || n > 259 || memchr(PyBytes_AS_STRING(raw), 0, (size_t)n)) {
            Py_DECREF(raw);
            return DECLINED;
        }
        L.add_file_param(p, pid, PyBytes_AS_STRING(raw));
        Py_DECREF(raw);
        break;
    }
    default:   /* VARIANTs, unknown types */
        return DECLINED;
    }
    return L.get_param_count(p) == before ? DECLINED : TAKEN;
}

/* Appends one message's bytes to out. On DECLINED or FAILED, out may already hold pieces of the
   message; ext_encode() then throws the whole buffer away. */
static int encode_one(PyObject* m, PyObject* key, Buf* out) {
    static PyObject* allowed[5];
    if (!allowed[0]) {
        PyObject* names[5] = {s_cmd, s_seq, s_encrypt, s_params, s_param_count};
        memcpy(allowed, names, sizeof names);
    }
    if (!PyDict_CheckExact(m) || !keys_within(m, allowed, 5)) return DECLINED;
    unsigned long cmd, seq = 0, enc = 0;
    PyObject* v;
    if (uint_of(PyDict_GetItemWithError(m, s_cmd), 0xFFFF, &cmd) != TAKEN) return DECLINED;
    /* An absent key leaves the default of 0, while a key that is present with an unsuitable value
       declines the message. Only cmd is required. */
    if ((v = PyDict_GetItemWithError(m, s_seq)) && uint_of(v, 0xFFFF, &seq) != TAKEN) return DECLINED;
    if ((v = PyDict_GetItemWithError(m, s_encrypt)) && uint_of(v, 0xFF, &enc) != TAKEN) return DECLINED;
    PyObject* params = PyDict_GetItemWithError(m, s_params);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return DECLINED;
    }
    if (params && (!PyList_CheckExact(params) || PyList_GET_SIZE(params) > MAX_PARAMS)) return DECLINED;
    /* The same test lets the key be read as bytes further down: a key other than None has been
       checked by ext_encode() to be 16 bytes. */
    if (enc && key == Py_None) return DECLINED;
    ZelkParser* p = L.alloc();
    if (!p) return DECLINED;
    L.set_header(p, (unsigned short)cmd, (unsigned short)seq, (unsigned char)enc);
    int rc = TAKEN;
    Py_ssize_t count = params ? PyList_GET_SIZE(params) : 0;
    for (Py_ssize_t i = 0; i < count && rc == TAKEN; i++) rc = add_param(p, PyList_GET_ITEM(params, i));
    if (rc == TAKEN && enc) L.set_key(p, (const unsigned char*)PyBytes_AS_STRING(key));
    /* The message comes out in pieces until the library reports the end. The last piece arrives
       together with STEP_DONE, so it is added before that test. */
    while (rc == TAKEN) {
        unsigned char* piece = NULL;
        int len = 0;
        int step = L.stream_out(p, &piece, &len);
        if (step == STEP_ERROR) {
            rc = DECLINED;
            break;
        }
        if (buf_add(out, piece, (size_t)len) < 0) rc = FAILED;
        if (step == STEP_DONE) break;
    }
    L.free(p);
    /* Declining means returning None, which must not happen with an exception set. After FAILED
       the exception stays, since ext_encode() returns NULL for it. */
    if (rc == DECLINED && PyErr_Occurred()) PyErr_Clear();
    return rc;
}

/* encode(message or list, key or None) -> bytes, or None for the ctypes path */
static PyObject* ext_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    (void)self;
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "encode(message, key)");
        return NULL;
    }
    if (!bound) {
        PyErr_SetString(PyExc_RuntimeError, "the extension is not bound to the library");
        return NULL;
    }
    PyObject *message = args[0], *key = args[1];
    if (key != Py_None && (!PyBytes_Check(key) || PyBytes_GET_SIZE(key) != 16)) Py_RETURN_NONE;
    Buf out = {NULL, 0, 0};
    int rc = TAKEN;
    /* The messages of a list are encoded end to end into one buffer. A single declined one
       declines the list as a whole, so the two paths are not mixed within one result. */
    if (PyList_CheckExact(message)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(message) && rc == TAKEN; i++)
            rc = encode_one(PyList_GET_ITEM(message, i), key, &out);
    } else if (PyList_Check(message)) {
        rc = DECLINED;
    } else {
        rc = encode_one(message, key, &out);
    }
    PyObject* r = rc == TAKEN ? PyBytes_FromStringAndSize((const char*)out.data, (Py_ssize_t)out.len)
                              : rc == DECLINED ? Py_NewRef(Py_None) : NULL;
    buf_free(&out);
    return r;
}

/* bind(addresses: dict name -> int, Error, variant_json) */
static PyObject* ext_bind(PyObject* self, PyObject* args) {
    (void)self;
    PyObject *addresses, *error, *vj;
    if (!PyArg_ParseTuple(args, "O!OO", &PyDict_Type, &addresses, &error, &vj)) return NULL;
    /* The addresses are gathered and checked here first, and L is written only when all are
       present. A call that fails leaves an earlier binding as it was. */
    void* table[NAME_COUNT];
    for (size_t i = 0; i < NAME_COUNT; i++) {
        PyObject* a = PyDict_GetItemString(addresses, kNames[i]);
        if (!a) return PyErr_Format(PyExc_KeyError, "no address for %s", kNames[i]);
        table[i] = PyLong_AsVoidPtr(a);
        /* A null result means either a failed conversion, which has set its own exception, or an
           address of 0, which has not. */
        if (!table[i]) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "a null address for %s", kNames[i]);
            return NULL;
        }
    }
    _Static_assert(sizeof L == sizeof table, "one address per call");
    memcpy(&L, table, sizeof L);
    /* The module holds its own references, and binding again releases the previous ones. */
    Py_XSETREF(ErrorType, Py_NewRef(error));
    Py_XSETREF(variant_json, Py_NewRef(vj));
    bound = 1;
    Py_RETURN_NONE;
}

/* Gives the package the list of calls to look up, so the names are written down in one place for
   both sides. */
static PyObject* ext_names(PyObject* self, PyObject* unused) {
    (void)self;
    (void)unused;
    PyObject* t = PyTuple_New(NAME_COUNT);
    if (!t) return NULL;
    for (size_t i = 0; i < NAME_COUNT; i++) {
        PyObject* s = PyUnicode_FromString(kNames[i]);
        if (!s) {
            Py_DECREF(t);
            return NULL;
        }
        /* The tuple takes over the reference to s, so releasing the tuple on a later failure
           releases the strings already stored. */
        PyTuple_SET_ITEM(t, i, s);
    }
    return t;
}

static PyMethodDef methods[] = {
    {"bind", ext_bind, METH_VARARGS, "bind(addresses, Error, variant_json): the library's calls to use"},
    {"names", ext_names, METH_NOARGS, "the names of the library's calls bind() wants"},
    {"encode", (PyCFunction)(void (*)(void))ext_encode, METH_FASTCALL,
     "encode(message or list, key or None) -> bytes, or None when the ctypes path is to take it"},
    {"decode", (PyCFunction)(void (*)(void))ext_decode, METH_FASTCALL,
     "decode(data, key or None, files directory as bytes or None) -> list of messages"},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 tells Python that the module keeps its state in global variables, here L, the
   interned strings and the objects from bind(). */
static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "zelkparser._ext", "The compiled fast path of zelkparser.", -1, methods,
    NULL, NULL, NULL, NULL,
};

static PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

PyMODINIT_FUNC PyInit__ext(void) {
    static const struct {
        int code;
        const char* name;
    } types[] = {{PT_BYTE, "byte"}, {PT_WORD, "word"}, {PT_DWORD, "dword"}, {PT_DATA, "data"},
                 {PT_VARIANT, "variant"}, {PT_GUID, "guid"}, {PT_STR, "str"}, {PT_FILE, "file"}};
    /* The names are stored under their codes, not in the order of this list. They must exist
       before any call can reach add_param() or record_json(). */
    for (size_t i = 0; i < sizeof types / sizeof types[0]; i++)
        if (!(type_names[types[i].code] = intern(types[i].name))) return NULL;
    if (!(s_cmd = intern("cmd")) || !(s_seq = intern("seq")) || !(s_encrypt = intern("encrypt")) ||
        !(s_params = intern("params")) || !(s_param_count = intern("param_count")) || !(s_id = intern("id")) ||
        !(s_type = intern("type")) || !(s_value = intern("value")) || !(s_hex = intern("hex")) ||
        !(s_path = intern("path")) || !(s_size = intern("size")) || !(s_vt = intern("vt")) ||
        !(s_lbound = intern("lbound")) || !(s_elements = intern("elements")) || !(s_blob_hex = intern("blob_hex")) ||
        !(s_wire_hex = intern("wire_hex")))
        return NULL;
    if (PyType_Ready(&DecoderType) < 0) return NULL;
    PyObject* m = PyModule_Create(&module);
    if (!m) return NULL;
    /* PyModule_AddObjectRef takes a reference of its own and DecoderType is static, so on failure
       only the module has to be released. */
    if (PyModule_AddObjectRef(m, "Decoder", (PyObject*)&DecoderType) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
