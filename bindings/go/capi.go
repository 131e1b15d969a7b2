package zelkparser

// The calls into the library's C interface, found through pkg-config. A
// VARIANT is handed to the library as the platform lays it out; Go builds
// its blob, and vbuild turns the blob into that layout in C memory.

/*
#cgo pkg-config: zelkparser
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <ZelkParser_c.h>

// The platform's SAFEARRAY and VARIANT at the natural pointer width: what
// AddVariantParam reads. The library copies everything it is given, so the
// blocks built here are freed as soon as the call returns.
typedef struct { uint32_t cElements; int32_t lLbound; } zgo_bound;
typedef struct {
	uint16_t cDims, fFeatures;
	uint32_t cbElements, cLocks;
	void* pvData;
	zgo_bound rgsabound[1];
} zgo_safearray;

enum { ZGO_VT_BSTR = 8, ZGO_VT_ARRAY = 0x2000 };

static uint32_t zgo_le32(const unsigned char* b) {
	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// Builds the VARIANT a well-formed blob images into the block at v (8 bytes
// and two pointers) and adds it. 0 when the blob does not hold what its
// words say; the block and whatever hangs from it are freed again.
static int zgo_add_variant(ZelkParser* p, unsigned char id, const unsigned char* blob, size_t n) {
	union { unsigned char b[8 + 2 * sizeof(void*)]; void* align; double d; } u;
	unsigned char* v = u.b;
	void* owned = NULL;
	uint16_t vt;
	memset(&u, 0, sizeof u);
	if (n < 16) return 0;
	memcpy(v, blob, 8);
	vt = (uint16_t)(blob[0] | blob[1] << 8);
	if (vt == ZGO_VT_BSTR) {
		// A length prefix, the units, a zero unit; the library reads to the zero.
		if (n < 18 || n % 2) return 0;
		owned = malloc(4 + (n - 16));
		if (!owned) return 0;
		uint32_t bytes = (uint32_t)(n - 18);
		memcpy(owned, &bytes, 4);
		memcpy((unsigned char*)owned + 4, blob + 16, n - 16);
		void* bstr = (unsigned char*)owned + 4;
		memcpy(v + 8, &bstr, sizeof bstr);
	} else if (vt & ZGO_VT_ARRAY) {
		if (n < 40) return 0;
		uint32_t off = zgo_le32(blob + 16), len = zgo_le32(blob + 20);
		uint16_t dims = (uint16_t)(blob[24] | blob[25] << 8);
		if (dims == 0 || 40 + 8 * (size_t)dims > n || off != 40 + 8 * (uint32_t)dims || (size_t)off + len != n) return 0;
		size_t head = sizeof(zgo_safearray) + (dims - 1) * sizeof(zgo_bound);
		owned = malloc(head + len + 1);
		if (!owned) return 0;
		zgo_safearray* sa = owned;
		sa->cDims = dims;
		sa->fFeatures = (uint16_t)(blob[26] | blob[27] << 8);
		sa->cbElements = zgo_le32(blob + 28);
		sa->cLocks = 0;
		sa->pvData = len ? (unsigned char*)owned + head : NULL;
		for (uint16_t d = 0; d < dims; ++d) {
			sa->rgsabound[d].cElements = zgo_le32(blob + 40 + 8 * d);
			sa->rgsabound[d].lLbound = (int32_t)zgo_le32(blob + 44 + 8 * d);
		}
		memcpy((unsigned char*)owned + head, blob + off, len);
		memcpy(v + 8, &owned, sizeof owned);
	} else {
		if (n != 16) return 0;
		memcpy(v + 8, blob + 8, 8);
	}
	zelk_add_variant_param(p, id, (const struct tagVARIANT*)(void*)&u);
	free(owned);
	return 1;
}
*/
import "C"

import "unsafe"

type parser struct {
	p *C.ZelkParser
}

func newParser() (*parser, error) {
	p := C.zelk_alloc()
	if p == nil {
		return nil, &Error{Code: ErrNoMemory, Reason: ErrorText(ErrNoMemory), Offset: -1, Position: -1}
	}
	return &parser{p}, nil
}

func (q *parser) free() {
	if q.p != nil {
		C.zelk_free(q.p)
		q.p = nil
	}
}

func (q *parser) code() int { return int(C.zelk_get_error_code(q.p)) }

// fail is the object's last failure as an Error.
func (q *parser) fail(offset bool, position int64) *Error {
	code := q.code()
	e := &Error{Code: code, Reason: ErrorText(code), Offset: -1, Position: position}
	if offset {
		e.Offset = int64(C.zelk_get_error_offset(q.p))
	}
	return e
}

func (q *parser) setHeader(cmd, seq uint16, encrypt uint8) {
	C.zelk_set_header(q.p, C.ushort(cmd), C.ushort(seq), C.uchar(encrypt))
}

func (q *parser) count() int { return int(C.zelk_get_param_count(q.p)) }

func (q *parser) setKey(key []byte) {
	C.zelk_set_key(q.p, (*C.uchar)(unsafe.Pointer(&key[0])))
}

func (q *parser) setTempPath(dir string) {
	s := C.CString(dir)
	defer C.free(unsafe.Pointer(s))
	C.zelk_set_temp_path(q.p, s)
}

// cbytes is a C copy of b (never a null pointer, so an empty value is still a value).
func cbytes(b []byte) unsafe.Pointer {
	m := C.malloc(C.size_t(len(b) + 1))
	if len(b) > 0 {
		C.memcpy(m, unsafe.Pointer(&b[0]), C.size_t(len(b)))
	}
	return m
}

func (q *parser) add(prm Param) bool {
	id := C.uchar(prm.ID)
	switch v := prm.Value.(type) {
	case uint8:
		C.zelk_add_byte_param(q.p, id, C.uchar(v))
	case uint16:
		C.zelk_add_word_param(q.p, id, C.ushort(v))
	case uint32:
		C.zelk_add_dword_param(q.p, id, C.ZELK_ULONG(v))
	case []byte:
		m := cbytes(v)
		defer C.free(m)
		C.zelk_add_data_param(q.p, id, (*C.uchar)(m), C.ZELK_ULONG(len(v)))
	case string:
		m := cbytes([]byte(v))
		defer C.free(m)
		*(*byte)(unsafe.Add(m, len(v))) = 0
		C.zelk_add_str_param(q.p, id, (*C.char)(m))
	case GUID:
		m := cbytes(v[:])
		defer C.free(m)
		C.zelk_add_guid_param(q.p, id, (*C.struct__GUID)(m))
	case File:
		s := C.CString(v.Path)
		defer C.free(unsafe.Pointer(s))
		C.zelk_add_file_param(q.p, id, s)
	case Variant:
		m := cbytes(v.Blob)
		defer C.free(m)
		if C.zgo_add_variant(q.p, id, (*C.uchar)(m), C.size_t(len(v.Blob))) == 0 {
			return false
		}
	default:
		return false
	}
	return true
}

// streamOut appends the whole message to out, piece by piece.
func (q *parser) streamOut(out []byte) ([]byte, bool) {
	var piece *C.uchar
	var n C.int
	for {
		step := C.zelk_stream_out(q.p, &piece, &n)
		if step == C.STEP_ERROR {
			return out, false
		}
		out = append(out, C.GoBytes(unsafe.Pointer(piece), n)...)
		if step == C.STEP_DONE {
			return out, true
		}
	}
}

// streamIn feeds chunk (which C memory holds) and gives the step and the bytes used.
func (q *parser) streamIn(chunk unsafe.Pointer, n int) (int, int) {
	var used C.int
	step := C.zelk_stream_in_ex(q.p, (*C.uchar)(chunk), C.int(n), &used)
	return int(step), int(used)
}

func (q *parser) reset(keep bool) {
	k := C.int(0)
	if keep {
		k = 1
	}
	C.zelk_reset(q.p, k)
}

func (q *parser) header() (cmd, seq uint16, encrypt, count uint8) {
	return uint16(C.zelk_get_cmd(q.p)), uint16(C.zelk_get_seq(q.p)), uint8(C.zelk_get_encrypt(q.p)),
		uint8(C.zelk_get_param_count(q.p))
}

func (q *parser) setEncrypt(e uint8) { C.zelk_set_encrypt(q.p, C.uchar(e)) }

// fileName is where the first file parameter under id was received ("" for none).
func (q *parser) fileName(id uint8) string {
	var name *C.char
	if C.zelk_get_file_param(q.p, C.uchar(id), &name) == 0 || name == nil {
		return ""
	}
	return C.GoString(name)
}

func (q *parser) remove(id uint8) { C.zelk_remove_param(q.p, C.uchar(id)) }

// paramType is the type of the first parameter under id, 0 for none.
func (q *parser) paramType(id int) uint8 { return uint8(C.zelk_get_param_type(q.p, C.int(id))) }

// Version is the library's version, "major.minor.patch".
func Version() string { return C.GoString(C.zelk_version()) }

// ErrorText is the library's short sentence for an error code.
func ErrorText(code int) string { return C.GoString(C.zelk_error_text(C.int(code))) }

func cmalloc(n int) unsafe.Pointer { return C.malloc(C.size_t(n)) }
func cfree(m unsafe.Pointer)       { C.free(m) }

const (
	stepError = C.STEP_ERROR
	stepDone  = C.STEP_DONE
)

// paramAt is the id and type of the parameter at index, in the order they arrived.
func (q *parser) paramAt(index int) (id, typ uint8, ok bool) {
	var i, t C.uchar
	if C.zelk_get_param_at(q.p, C.int(index), &i, &t) == 0 {
		return 0, 0, false
	}
	return uint8(i), uint8(t), true
}

func (q *parser) byteParam(id uint8) uint8 {
	var v C.uchar
	C.zelk_get_byte_param(q.p, C.uchar(id), &v)
	return uint8(v)
}

func (q *parser) wordParam(id uint8) uint16 {
	var v C.ushort
	C.zelk_get_word_param(q.p, C.uchar(id), &v)
	return uint16(v)
}

func (q *parser) dwordParam(id uint8) uint32 {
	var v C.ZELK_ULONG
	C.zelk_get_dword_param(q.p, C.uchar(id), &v)
	return uint32(v)
}

func (q *parser) dataParam(id uint8) []byte {
	var data *C.uchar
	var n C.ZELK_ULONG
	if C.zelk_get_data_param(q.p, C.uchar(id), &data, &n) == 0 || data == nil {
		return []byte{}
	}
	return C.GoBytes(unsafe.Pointer(data), C.int(n))
}

// guidParam is the GUID under id; ok is false for a record of other than 16 bytes.
func (q *parser) guidParam(id uint8) (g GUID, ok bool) {
	var raw [16]byte
	if C.zelk_get_guid_param(q.p, C.uchar(id), (*C.struct__GUID)(unsafe.Pointer(&raw[0]))) == 0 {
		return g, false
	}
	return GUID(raw), true
}
