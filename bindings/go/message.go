// Package zelkparser builds, encodes and decodes the messages of the binary
// command protocol through the ZelkParser library's C interface.
//
//	m := zelkparser.NewMessage(0x0102, 7).Byte(1, 42).Str(4, "hi")
//	wire, err := zelkparser.Encode(m, nil)
//
//	d := zelkparser.NewDecoder(conn, zelkparser.DecoderOptions{FilesDir: "in"})
//	for {
//		m, err := d.Next()   // io.EOF at a clean end of the stream
//		...
//	}
//
// A parameter's Value has the Go type of its kind: uint8, uint16, uint32,
// []byte (data), string (str), GUID, File or Variant; a received str record
// that a string cannot stand for is a RawStr, a GUID record of another
// length a ShortGUID.
package zelkparser

import (
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"strings"
)

// Parameter type codes as they travel.
const (
	TypeByte    = 1
	TypeWord    = 2
	TypeDWord   = 3
	TypeData    = 16
	TypeVariant = 17
	TypeGUID    = 18
	TypeStr     = 19
	TypeFile    = 20
)

// Limits of the format.
const (
	MaxParams  = 128
	MaxBodyLen = 1024000
	HeaderSize = 11
)

// Message is one message: its header and its parameters in order.
type Message struct {
	Cmd     uint16
	Seq     uint16
	Encrypt uint8 // the flag byte as carried; not 0: the body is enciphered
	Params  []Param
	// ParamCount is the header's count of a received message that carries no
	// records (a header-only message may announce some); 0 otherwise.
	ParamCount uint8
}

// Param is one parameter: an id, and a value whose Go type says its kind.
type Param struct {
	ID    uint8
	Value interface{}
}

// File is a file parameter. Going out, Path names the file whose contents
// are sent ("" sends an empty record). Coming in, Path is where the file
// was received ("" for an empty record) and Size its length.
type File struct {
	Path string
	Size uint32
}

// GUID holds the 16 bytes of a GUID as they travel (Data1, Data2 and Data3
// little-endian, then Data4).
type GUID [16]byte

// ParseGUID reads "{01234567-89AB-CDEF-0123-456789ABCDEF}" (braces optional).
func ParseGUID(s string) (GUID, error) {
	var g GUID
	t := s
	if len(t) == 38 && t[0] == '{' && t[37] == '}' {
		t = t[1:37]
	}
	if len(t) != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-' {
		return g, fmt.Errorf("%q is not a GUID like {01234567-89AB-CDEF-0123-456789ABCDEF}", s)
	}
	raw, err := hex.DecodeString(strings.ReplaceAll(t, "-", ""))
	if err != nil || len(raw) != 16 {
		return g, fmt.Errorf("%q is not a GUID like {01234567-89AB-CDEF-0123-456789ABCDEF}", s)
	}
	g[0], g[1], g[2], g[3] = raw[3], raw[2], raw[1], raw[0]
	g[4], g[5], g[6], g[7] = raw[5], raw[4], raw[7], raw[6]
	copy(g[8:], raw[8:])
	return g, nil
}

func (g GUID) String() string {
	return fmt.Sprintf("{%08X-%04X-%04X-%X-%X}", binary.LittleEndian.Uint32(g[0:]),
		binary.LittleEndian.Uint16(g[4:]), binary.LittleEndian.Uint16(g[6:]), g[8:10], g[10:16])
}

// ShortGUID is a received GUID record that holds other than 16 bytes; the
// bytes as they came, which Encode sends so.
type ShortGUID []byte

// RawStr is a received str record that a Go string cannot stand for: a zero
// byte alone, or bytes without a final zero. It holds every byte of the
// record as it traveled (a zero alone: []byte{0}); Encode sends it so.
type RawStr []byte

// NewMessage starts a plain message.
func NewMessage(cmd, seq uint16) *Message { return &Message{Cmd: cmd, Seq: seq} }

func (m *Message) add(id uint8, v interface{}) *Message {
	m.Params = append(m.Params, Param{id, v})
	return m
}

// Enciphered sets the encrypt flag (the key goes to Encode).
func (m *Message) Enciphered() *Message                 { m.Encrypt = 1; return m }
func (m *Message) Byte(id uint8, v uint8) *Message      { return m.add(id, v) }
func (m *Message) Word(id uint8, v uint16) *Message     { return m.add(id, v) }
func (m *Message) DWord(id uint8, v uint32) *Message    { return m.add(id, v) }
func (m *Message) Data(id uint8, v []byte) *Message     { return m.add(id, v) }
func (m *Message) Str(id uint8, v string) *Message      { return m.add(id, v) }
func (m *Message) GUID(id uint8, v GUID) *Message       { return m.add(id, v) }
func (m *Message) File(id uint8, path string) *Message  { return m.add(id, File{Path: path}) }
func (m *Message) Variant(id uint8, v Variant) *Message { return m.add(id, v) }

// Param is the first parameter under id, as the library's lookups find it.
func (m *Message) Param(id uint8) (Param, bool) {
	for _, p := range m.Params {
		if p.ID == id {
			return p, true
		}
	}
	return Param{}, false
}

// Type is the parameter's type code, 0 for a value of no kind.
func (p Param) Type() int {
	switch p.Value.(type) {
	case uint8:
		return TypeByte
	case uint16:
		return TypeWord
	case uint32:
		return TypeDWord
	case []byte:
		return TypeData
	case string, RawStr:
		return TypeStr
	case GUID, ShortGUID:
		return TypeGUID
	case File:
		return TypeFile
	case Variant:
		return TypeVariant
	}
	return 0
}
