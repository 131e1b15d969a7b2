package zelkparser

import (
	"encoding/binary"
	"fmt"
	"math"
	"unicode/utf16"
	"unicode/utf8"
)

// Variant is a VARIANT parameter as it travels: its blob, the self-contained
// image of the VARIANT in the 32-bit Windows layout (16 bytes of image; for
// VT_BSTR the UTF-16 units and a zero unit after it; for an array the data
// offset, the data length, the SAFEARRAY descriptor and the element data).
// Build one with NewVariant, NewBSTR or NewArray, or from a blob as it came.
type Variant struct {
	Blob []byte
}

// VARIANT type codes.
const (
	VTEmpty   = 0
	VTNull    = 1
	VTI2      = 2
	VTI4      = 3
	VTR4      = 4
	VTR8      = 5
	VTCY      = 6
	VTDate    = 7
	VTBSTR    = 8
	VTError   = 10
	VTBool    = 11
	VTI1      = 16
	VTUI1     = 17
	VTUI2     = 18
	VTUI4     = 19
	VTI8      = 20
	VTUI8     = 21
	VTInt     = 22
	VTUInt    = 23
	VTHResult = 25
	VTArray   = 0x2000
	VTByRef   = 0x4000
	vtMask    = 0x0FFF
)

// The kinds of scalar a VARIANT holds: how its value bytes read.
const (
	kindNone = iota
	kindSigned
	kindUnsigned
	kindFloat
	kindDouble
	kindBool
)

type vtInfo struct {
	name string
	size int
	kind int
}

var vtTable = map[uint16]vtInfo{
	VTEmpty: {"VT_EMPTY", 0, kindNone}, VTNull: {"VT_NULL", 0, kindNone},
	VTI2: {"VT_I2", 2, kindSigned}, VTI4: {"VT_I4", 4, kindSigned}, VTR4: {"VT_R4", 4, kindFloat},
	VTR8: {"VT_R8", 8, kindDouble}, VTCY: {"VT_CY", 8, kindSigned}, VTDate: {"VT_DATE", 8, kindDouble},
	VTError: {"VT_ERROR", 4, kindSigned}, VTBool: {"VT_BOOL", 2, kindBool}, VTI1: {"VT_I1", 1, kindSigned},
	VTUI1: {"VT_UI1", 1, kindUnsigned}, VTUI2: {"VT_UI2", 2, kindUnsigned}, VTUI4: {"VT_UI4", 4, kindUnsigned},
	VTI8: {"VT_I8", 8, kindSigned}, VTUI8: {"VT_UI8", 8, kindUnsigned}, VTInt: {"VT_INT", 4, kindSigned},
	VTUInt: {"VT_UINT", 4, kindUnsigned}, VTHResult: {"VT_HRESULT", 4, kindSigned},
}

// VTName is the name of a scalar VARIANT type ("VT_I4"), "" for others.
func VTName(vt uint16) string {
	if vt == VTBSTR {
		return "VT_BSTR"
	}
	return vtTable[vt].name
}

// VTByName is the type code of a name VTName gives.
func VTByName(name string) (uint16, bool) {
	if name == "VT_BSTR" {
		return VTBSTR, true
	}
	for vt, info := range vtTable {
		if info.name == name {
			return vt, true
		}
	}
	return 0, false
}

// VT is the blob's type word (0 for a blob too short to have one).
func (v Variant) VT() uint16 {
	if len(v.Blob) < 2 {
		return 0
	}
	return binary.LittleEndian.Uint16(v.Blob)
}

// packValue is the value bytes of a scalar: int64 or int for the signed
// kinds, uint64 or int for the unsigned, float64 for R4, R8 and DATE, bool for VT_BOOL.
func packValue(vt uint16, info vtInfo, value interface{}) ([]byte, error) {
	b := make([]byte, 8)
	bad := fmt.Errorf("%v does not fit %s", value, info.name)
	switch info.kind {
	case kindNone:
		if value != nil {
			return nil, fmt.Errorf("%s takes no value", info.name)
		}
		return b[:0], nil
	case kindSigned:
		var n int64
		switch x := value.(type) {
		case int64:
			n = x
		case int:
			n = int64(x)
		default:
			return nil, fmt.Errorf("a %s value is an integer", info.name)
		}
		bits := uint(info.size * 8)
		if bits < 64 && (n < -(1<<(bits-1)) || n >= 1<<(bits-1)) {
			return nil, bad
		}
		binary.LittleEndian.PutUint64(b, uint64(n))
	case kindUnsigned:
		var n uint64
		switch x := value.(type) {
		case uint64:
			n = x
		case int:
			if x < 0 {
				return nil, bad
			}
			n = uint64(x)
		case int64:
			if x < 0 {
				return nil, bad
			}
			n = uint64(x)
		default:
			return nil, fmt.Errorf("a %s value is an integer of 0 or more", info.name)
		}
		if info.size < 8 && n >= 1<<uint(info.size*8) {
			return nil, bad
		}
		binary.LittleEndian.PutUint64(b, n)
	case kindFloat, kindDouble:
		f, ok := value.(float64)
		if !ok {
			return nil, fmt.Errorf("a %s value is a float64", info.name)
		}
		if info.kind == kindFloat {
			binary.LittleEndian.PutUint32(b, math.Float32bits(float32(f)))
		} else {
			binary.LittleEndian.PutUint64(b, math.Float64bits(f))
		}
	case kindBool:
		t, ok := value.(bool)
		if !ok {
			return nil, fmt.Errorf("a VT_BOOL value is a bool")
		}
		if t {
			b[0], b[1] = 0xFF, 0xFF
		}
	}
	return b[:info.size], nil
}

func unpackValue(raw []byte, info vtInfo) (interface{}, bool) {
	var x [8]byte
	copy(x[:], raw[:info.size])
	u := binary.LittleEndian.Uint64(x[:])
	switch info.kind {
	case kindSigned:
		shift := uint(64 - 8*info.size)
		return int64(u<<shift) >> shift, true
	case kindUnsigned:
		return u, true
	case kindFloat:
		return float64(math.Float32frombits(uint32(u))), true
	case kindDouble:
		return math.Float64frombits(u), true
	case kindBool:
		switch uint16(u) {
		case 0:
			return false, true
		case 0xFFFF:
			return true, true
		}
	}
	return nil, false
}

// NewVariant is a scalar VARIANT: value nil for VT_EMPTY and VT_NULL, an
// integer (int, int64, uint64) for the integer types, float64 for VT_R4,
// VT_R8 and VT_DATE, bool for VT_BOOL.
func NewVariant(vt uint16, value interface{}) (Variant, error) {
	info, ok := vtTable[vt]
	if !ok {
		return Variant{}, fmt.Errorf("VARIANT type %d is not a scalar type", vt)
	}
	raw, err := packValue(vt, info, value)
	if err != nil {
		return Variant{}, err
	}
	blob := make([]byte, 16)
	binary.LittleEndian.PutUint16(blob, vt)
	copy(blob[8:], raw)
	return Variant{blob}, nil
}

// NewBSTR is a VT_BSTR VARIANT holding s (which holds no zero character).
func NewBSTR(s string) (Variant, error) {
	units := utf16.Encode([]rune(s))
	for _, u := range units {
		if u == 0 {
			return Variant{}, fmt.Errorf("a VT_BSTR value cannot hold a zero character")
		}
	}
	if !utf8.ValidString(s) {
		return Variant{}, fmt.Errorf("a VT_BSTR value is UTF-8 text")
	}
	blob := make([]byte, 16+2*len(units)+2)
	binary.LittleEndian.PutUint16(blob, VTBSTR)
	for i, u := range units {
		binary.LittleEndian.PutUint16(blob[16+2*i:], u)
	}
	return Variant{blob}, nil
}

// NewArray is a one-dimensional array of a scalar type with a value kind,
// its elements given as for NewVariant.
func NewArray(elemVT uint16, lbound int32, elements []interface{}) (Variant, error) {
	info, ok := vtTable[elemVT]
	if !ok || info.kind == kindNone {
		return Variant{}, fmt.Errorf("VARIANT type %d cannot make an array", elemVT)
	}
	const dataOffset = 48 // image, two words, a descriptor of one dimension
	blob := make([]byte, dataOffset, dataOffset+info.size*len(elements))
	for k, e := range elements {
		raw, err := packValue(elemVT, info, e)
		if err != nil {
			return Variant{}, fmt.Errorf("element %d: %v", k, err)
		}
		blob = append(blob, raw...)
	}
	le := binary.LittleEndian
	le.PutUint16(blob, VTArray|elemVT)
	le.PutUint32(blob[16:], dataOffset)
	le.PutUint32(blob[20:], uint32(len(blob)-dataOffset))
	le.PutUint16(blob[24:], 1)
	le.PutUint16(blob[26:], 0x0080|0x2000) // FADF_HAVEVARTYPE | FADF_CREATEVECTOR, as a vector is made
	le.PutUint32(blob[28:], uint32(info.size))
	le.PutUint32(blob[40:], uint32(len(elements)))
	le.PutUint32(blob[44:], uint32(lbound))
	return Variant{blob}, nil
}

// Scalar is the value of a plain VARIANT of a type in the table of
// NewVariant: int64, uint64, float64 or bool, nil for VT_EMPTY and VT_NULL.
// ok is false for any other blob, and for a VT_BOOL neither true nor false.
func (v Variant) Scalar() (value interface{}, ok bool) {
	info, known := vtTable[v.VT()]
	if !known || len(v.Blob) != 16 {
		return nil, false
	}
	if info.kind == kindNone {
		return nil, true
	}
	return unpackValue(v.Blob[8:], info)
}

// Text is the string of a VT_BSTR VARIANT; ok is false for any other blob
// and for units that are not UTF-16.
func (v Variant) Text() (string, bool) {
	b := v.Blob
	if v.VT() != VTBSTR || len(b) < 18 || len(b)%2 != 0 {
		return "", false
	}
	units := make([]uint16, (len(b)-18)/2)
	for i := range units {
		units[i] = binary.LittleEndian.Uint16(b[16+2*i:])
	}
	for i := 0; i < len(units); i++ {
		switch u := units[i]; {
		case u >= 0xD800 && u < 0xDC00:
			if i+1 >= len(units) || units[i+1] < 0xDC00 || units[i+1] >= 0xE000 {
				return "", false
			}
			i++
		case u >= 0xDC00 && u < 0xE000:
			return "", false
		}
	}
	return string(utf16.Decode(units)), true
}

// Array is a one-dimensional array of a scalar type: its element type, lower
// bound and elements (as Scalar gives them); ok is false for any other blob
// or when an element has no such value.
func (v Variant) Array() (elemVT uint16, lbound int32, elements []interface{}, ok bool) {
	b := v.Blob
	vt := v.VT()
	if vt&VTArray == 0 || vt&VTByRef != 0 || len(b) < 48 {
		return 0, 0, nil, false
	}
	le := binary.LittleEndian
	elemVT = vt & vtMask
	info, known := vtTable[elemVT]
	if !known || info.kind == kindNone || le.Uint16(b[24:]) != 1 || le.Uint32(b[28:]) != uint32(info.size) {
		return 0, 0, nil, false
	}
	off, count := uint64(le.Uint32(b[16:])), uint64(le.Uint32(b[40:]))
	if off+count*uint64(info.size) > uint64(len(b)) {
		return 0, 0, nil, false
	}
	elements = make([]interface{}, count)
	for k := range elements {
		at := off + uint64(k*info.size)
		e, good := unpackValue(b[at:at+uint64(info.size)], info)
		if !good {
			return 0, 0, nil, false
		}
		elements[k] = e
	}
	return elemVT, int32(le.Uint32(b[44:])), elements, true
}
