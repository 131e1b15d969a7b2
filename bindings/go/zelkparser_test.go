package zelkparser

import (
	"bytes"
	"encoding/hex"
	"errors"
	"io"
	"os"
	"path/filepath"
	"reflect"
	"testing"
	"testing/iotest"
)

// The format's worked example: four parameters, 33 bytes.
const exampleHex = "020201070000041600000001012a0202123403030a0b0c0d130403000000686900"

func example() *Message {
	return NewMessage(258, 7).Byte(1, 42).Word(2, 0x1234).DWord(3, 0x0A0B0C0D).Str(4, "hi")
}

func unhex(t *testing.T, s string) []byte {
	t.Helper()
	b, err := hex.DecodeString(s)
	if err != nil {
		t.Fatal(err)
	}
	return b
}

// pieces gives its data n bytes per Read, as a socket might.
type pieces struct {
	data []byte
	n    int
}

func (p *pieces) Read(b []byte) (int, error) {
	if len(p.data) == 0 {
		return 0, io.EOF
	}
	k := p.n
	if k > len(p.data) || k <= 0 {
		k = len(p.data)
	}
	if k > len(b) {
		k = len(b)
	}
	copy(b, p.data[:k])
	p.data = p.data[k:]
	return k, nil
}

// decodeAll reads every message of data in reads of n bytes (0: at once).
func decodeAll(t *testing.T, data []byte, n int, opts DecoderOptions) ([]*Message, error) {
	t.Helper()
	d := NewDecoder(&pieces{data, n}, opts)
	defer d.Close()
	var out []*Message
	for {
		m, err := d.Next()
		if err == io.EOF {
			return out, nil
		}
		if err != nil {
			return out, err
		}
		out = append(out, m)
	}
}

func TestWorkedExample(t *testing.T) {
	wire, err := Encode(example(), nil)
	if err != nil {
		t.Fatal(err)
	}
	if got := hex.EncodeToString(wire); got != exampleHex {
		t.Fatalf("wire %s, want %s", got, exampleHex)
	}
	for _, n := range []int{0, 1, 5} {
		got, err := decodeAll(t, wire, n, DecoderOptions{})
		if err != nil || len(got) != 1 || !reflect.DeepEqual(got[0], example()) {
			t.Fatalf("reads of %d: %+v, %v", n, got, err)
		}
	}
	// Readers that give io.EOF with the last bytes, or half of what is asked.
	readers := map[string]io.Reader{
		"data with EOF": iotest.DataErrReader(bytes.NewReader(wire)),
		"half reads":    iotest.HalfReader(bytes.NewReader(wire)),
	}
	for name, r := range readers {
		d := NewDecoder(r, DecoderOptions{})
		m, err := d.Next()
		if err != nil || !reflect.DeepEqual(m, example()) {
			t.Fatalf("%s: %+v, %v", name, m, err)
		}
		if _, err := d.Next(); err != io.EOF {
			t.Fatalf("%s: after the message %v, want io.EOF", name, err)
		}
		d.Close()
	}
}

// Every kind of value comes back with its Go type and in the order sent,
// duplicate ids included, however the stream is cut.
func TestEveryTypeRoundTrips(t *testing.T) {
	dir := t.TempDir()
	src := filepath.Join(dir, "src.bin")
	content := bytes.Repeat([]byte{1, 2, 3, 250}, 5000)
	if err := os.WriteFile(src, content, 0o600); err != nil {
		t.Fatal(err)
	}
	recv := filepath.Join(dir, "in")
	if err := os.Mkdir(recv, 0o700); err != nil {
		t.Fatal(err)
	}
	guid, err := ParseGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}")
	if err != nil {
		t.Fatal(err)
	}
	i4, _ := NewVariant(VTI4, -5)
	r8, _ := NewVariant(VTR8, 2.5)
	boolean, _ := NewVariant(VTBool, true)
	empty, _ := NewVariant(VTEmpty, nil)
	bstr, _ := NewBSTR("h\u00e9llo \U0001F600")
	array, _ := NewArray(VTUI2, 1, []interface{}{0, 1, 65535})
	m := NewMessage(9, 3).Byte(1, 255).Word(2, 0xFFFF).DWord(3, 0xFFFFFFFF).
		Data(4, []byte{}).Data(5, []byte{0, 1, 2}).Str(6, "").Str(7, "\xff\xfe not UTF-8").
		GUID(8, guid).Variant(9, i4).Variant(10, r8).Variant(11, boolean).Variant(12, empty).
		Variant(13, bstr).Variant(14, array).File(15, src).File(16, "").Byte(1, 7)
	wire, err := Encode(m, nil)
	if err != nil {
		t.Fatal(err)
	}
	for _, n := range []int{0, 1, 4096, 9999} {
		got, err := decodeAll(t, wire, n, DecoderOptions{FilesDir: recv})
		if err != nil || len(got) != 1 {
			t.Fatalf("reads of %d: %v, %v", n, got, err)
		}
		g := got[0]
		if len(g.Params) != len(m.Params) {
			t.Fatalf("reads of %d: %d parameters, want %d", n, len(g.Params), len(m.Params))
		}
		for i, p := range g.Params {
			want := m.Params[i]
			if f, isFile := p.Value.(File); isFile {
				wantSize := map[uint8]uint32{15: uint32(len(content)), 16: 0}[want.ID]
				if p.ID != want.ID || f.Size != wantSize {
					t.Errorf("parameter %d: %+v", i, p)
				}
				if want.ID == 15 {
					if filepath.Dir(f.Path) != recv {
						t.Errorf("received into %s, not %s", f.Path, recv)
					}
					if b, err := os.ReadFile(f.Path); err != nil || !bytes.Equal(b, content) {
						t.Errorf("received file differs: %v", err)
					}
					os.Remove(f.Path)
				} else if f.Path != "" {
					t.Errorf("an empty record came with a path %q", f.Path)
				}
				continue
			}
			if !reflect.DeepEqual(p, want) {
				t.Errorf("reads of %d, parameter %d: %#v, want %#v", n, i, p, want)
			}
		}
	}
	if v, ok := i4.Scalar(); !ok || v != int64(-5) {
		t.Errorf("VT_I4 reads %v %v", v, ok)
	}
	if s, ok := bstr.Text(); !ok || s != "h\u00e9llo \U0001F600" {
		t.Errorf("VT_BSTR reads %q %v", s, ok)
	}
	if vt, lb, e, ok := array.Array(); !ok || vt != VTUI2 || lb != 1 || !reflect.DeepEqual(e, []interface{}{uint64(0), uint64(1), uint64(65535)}) {
		t.Errorf("array reads %v %v %v %v", vt, lb, e, ok)
	}
}

func TestEncipheredBody(t *testing.T) {
	key := unhex(t, "0f1e2d3c4b5a69788796a5b4c3d2e1f0")
	// Enciphered by another implementation of the body cipher.
	fixture := unhex(t, "0202010700010420000000ce134d3e1a44182bd4b06f65a6d12bffbcfcd183ff332e85a7977d66be7f15b6")
	want := example().Enciphered()
	got, err := decodeAll(t, fixture, 3, DecoderOptions{Key: key})
	if err != nil || len(got) != 1 || !reflect.DeepEqual(got[0], want) {
		t.Fatalf("%+v, %v", got, err)
	}
	wire, err := Encode(want, key)
	if err != nil {
		t.Fatal(err)
	}
	if got, err := decodeAll(t, wire, 0, DecoderOptions{Key: key}); err != nil || !reflect.DeepEqual(got[0], want) {
		t.Fatalf("own encoding: %+v, %v", got, err)
	}
	wrong := append([]byte(nil), key...)
	wrong[0] ^= 1
	_, err = decodeAll(t, fixture, 0, DecoderOptions{Key: wrong})
	var e *Error
	if !errors.As(err, &e) || e.Code != 15 {
		t.Fatalf("wrong key: %v", err)
	}
	if _, err := Encode(want, nil); !errors.As(err, &e) || e.Code != ErrBadArgument {
		t.Fatalf("no key: %v", err)
	}
}

// A refused message stops the stream: the messages before it come out, the
// error says where the refused one starts and which of its bytes failed.
func TestRefusals(t *testing.T) {
	good := unhex(t, exampleHex)
	cases := []struct {
		name     string
		wire     []byte
		code     int
		offset   int64
		position int64
	}{
		{"bad start byte", append(append([]byte{}, good...), 0x03), 11, 0, 33},
		{"count above 128", append(append([]byte{}, good...), unhex(t, "0201000100008101000000")...), 12, 6, 33},
		{"unknown type", unhex(t, "0201000100000103000000070100"), 13, 11, 0},
		{"data past the length limit", unhex(t, "020100010000010a000000100101a00f00000000"), 2, 13, 0},
	}
	for _, c := range cases {
		for _, n := range []int{0, 1} {
			got, err := decodeAll(t, c.wire, n, DecoderOptions{})
			var e *Error
			if !errors.As(err, &e) || e.Code != c.code || e.Offset != c.offset || e.Position != c.position {
				t.Errorf("%s, reads of %d: %v (%+v)", c.name, n, err, e)
			}
			if wantGood := int(c.position / 33); len(got) != wantGood {
				t.Errorf("%s: %d messages before the refusal, want %d", c.name, len(got), wantGood)
			}
		}
	}
	for _, cut := range []int{5, 20} {
		_, err := decodeAll(t, good[:cut], 0, DecoderOptions{})
		if err != ErrIncomplete {
			t.Errorf("cut at %d: %v, want ErrIncomplete", cut, err)
		}
	}
}

func TestEncodeRefusals(t *testing.T) {
	full := NewMessage(1, 1)
	for i := 0; i <= MaxParams; i++ {
		full.Byte(uint8(i), 0)
	}
	cases := []struct {
		name string
		m    *Message
		code int
	}{
		{"129 parameters", full, 1},
		{"a string with a zero byte", NewMessage(1, 1).Str(1, "a\x00b"), ErrBadArgument},
		{"a value of no kind", &Message{Params: []Param{{1, int8(1)}}}, ErrBadArgument},
		{"a damaged VARIANT blob", NewMessage(1, 1).Variant(1, Variant{make([]byte, 17)}), ErrBadValue},
		{"a missing file", NewMessage(1, 1).File(1, filepath.Join(t.TempDir(), "none")), 6},
		{"a file in an enciphered message", NewMessage(1, 1).Enciphered().File(1, ""), 21},
	}
	key := make([]byte, 16)
	for _, c := range cases {
		_, err := Encode(c.m, key)
		var e *Error
		if !errors.As(err, &e) || e.Code != c.code || e.Reason == "" {
			t.Errorf("%s: %v, want code %d", c.name, err, c.code)
		}
	}
}

type failing struct{ after []byte }

var errLine = errors.New("line dropped")

func (f *failing) Read(b []byte) (int, error) {
	if len(f.after) == 0 {
		return 0, errLine
	}
	n := copy(b, f.after)
	f.after = f.after[n:]
	return n, nil
}

func TestReaderErrorComesThrough(t *testing.T) {
	d := NewDecoder(&failing{unhex(t, exampleHex)[:20]}, DecoderOptions{})
	defer d.Close()
	if _, err := d.Next(); err != errLine {
		t.Fatalf("%v, want the reader's error", err)
	}
	if _, err := d.Next(); err != errLine {
		t.Fatalf("again: %v", err)
	}
}

func TestVariantValues(t *testing.T) {
	bad := []struct {
		vt    uint16
		value interface{}
	}{
		{VTI1, 128}, {VTI2, -32769}, {VTUI1, 256}, {VTUI4, -1}, {VTBool, 1}, {VTR8, 1}, {VTEmpty, 0}, {VTBSTR, "x"},
	}
	for _, c := range bad {
		if _, err := NewVariant(c.vt, c.value); err == nil {
			t.Errorf("vt %d with %v accepted", c.vt, c.value)
		}
	}
	if _, err := NewBSTR("a\x00b"); err == nil {
		t.Error("a BSTR with a zero character accepted")
	}
	// Blobs a peer may send that no typed value reads.
	odd := map[string]string{
		"VT_BOOL neither true nor false":   "0b00000000000000010000000000000000",
		"VT_I4 with bytes after its image": "030000000000000005000000000000000000",
		"a BSTR with a lone surrogate":     "0800000000000000000000000000000000d80000",
	}
	for name, h := range odd {
		v := Variant{unhex(t, h)}
		_, s := v.Scalar()
		_, x := v.Text()
		_, _, _, a := v.Array()
		if s || x || a {
			t.Errorf("%s reads as a value", name)
		}
	}
}

func TestGUIDText(t *testing.T) {
	g, err := ParseGUID("01234567-89ab-cdef-0123-456789ABCDEF")
	if err != nil {
		t.Fatal(err)
	}
	if hex.EncodeToString(g[:]) != "67452301ab89efcd0123456789abcdef" {
		t.Errorf("bytes %x", g[:])
	}
	if g.String() != "{01234567-89AB-CDEF-0123-456789ABCDEF}" {
		t.Errorf("text %s", g)
	}
	for _, s := range []string{"", "{01234567-89AB-CDEF-0123-456789ABCDEF", "01234567-89AB-CDEF-0123-456789ABCDEG",
		"0123456789AB-CDEF-0123-456789ABCDEF-"} {
		if _, err := ParseGUID(s); err == nil {
			t.Errorf("%q accepted", s)
		}
	}
}

// A decoder closed inside a file leaves nothing of it in the files folder.
func TestCloseMidFileRemovesIt(t *testing.T) {
	dir := t.TempDir()
	src := filepath.Join(dir, "src")
	if err := os.WriteFile(src, bytes.Repeat([]byte{7}, 100000), 0o600); err != nil {
		t.Fatal(err)
	}
	wire, err := Encode(NewMessage(1, 1).File(1, src), nil)
	if err != nil {
		t.Fatal(err)
	}
	recv := filepath.Join(dir, "in")
	if err := os.Mkdir(recv, 0o700); err != nil {
		t.Fatal(err)
	}
	d := NewDecoder(&pieces{wire[:len(wire)/2], 0}, DecoderOptions{FilesDir: recv})
	if _, err := d.Next(); err != ErrIncomplete {
		t.Fatalf("%v, want ErrIncomplete", err)
	}
	d.Close()
	if left, _ := os.ReadDir(recv); len(left) != 0 {
		t.Fatalf("left behind: %v", left)
	}
}

func head(count uint8, bodyLen int) []byte {
	return []byte{2, 7, 0, 1, 0, 0, count, byte(bodyLen), byte(bodyLen >> 8), 0, 0}
}

func cat(parts ...[]byte) []byte { return bytes.Join(parts, nil) }

// A message refused, or cut off, after one of its files arrived whole leaves
// none of its files behind (no message names them); the message given back
// before it keeps its file. Whole and byte by byte.
func TestMessageNotGivenBackLeavesNoFile(t *testing.T) {
	file := cat([]byte{20, 1, 10, 0, 0, 0}, make([]byte, 10))
	first := cat(head(1, len(file)), file)
	cut := cat(first, head(2, 2*len(file)), file, file)
	for _, c := range []struct {
		name   string
		stream []byte
		want   error
	}{
		{"refused", cat(first, head(2, len(file)+3), file, []byte{4, 2, 0}), &Error{}},
		{"cut off", cut[:len(cut)-5], ErrIncomplete},
	} {
		for _, n := range []int{0, 1} {
			dir := t.TempDir()
			got, err := decodeAll(t, c.stream, n, DecoderOptions{FilesDir: dir})
			var refusal *Error
			if (c.want == ErrIncomplete) != (err == ErrIncomplete) || (c.want != ErrIncomplete) != errors.As(err, &refusal) {
				t.Fatalf("%s, reads of %d: %v", c.name, n, err)
			}
			left, _ := os.ReadDir(dir)
			if len(got) != 1 || len(left) != 1 || filepath.Join(dir, left[0].Name()) != got[0].Params[0].Value.(File).Path {
				t.Fatalf("%s, reads of %d: %d messages, left behind %v", c.name, n, len(got), left)
			}
		}
	}
}

// String records come back as a string when it stands for them (characters,
// or any bytes but a zero alone, before one final zero; or no bytes), and as
// RawStr when it cannot.
func TestStringRecords(t *testing.T) {
	for _, c := range []struct {
		record string
		want   interface{}
	}{
		{"", ""},
		{"686900", "hi"},
		{"61006200", "a\x00b"},
		{"00", RawStr{0}},
		{"6869", RawStr("hi")},
		{"610062", RawStr("a\x00b")},
	} {
		rec, _ := hex.DecodeString(c.record)
		wire := cat(head(1, 6+len(rec)), []byte{19, 1, byte(len(rec)), 0, 0, 0}, rec)
		for _, n := range []int{0, 1} {
			got, err := decodeAll(t, wire, n, DecoderOptions{})
			if err != nil || len(got) != 1 || !reflect.DeepEqual(got[0].Params[0].Value, c.want) {
				t.Fatalf("record %s, reads of %d: %#v (%v), want %#v", c.record, n, got, err, c.want)
			}
		}
	}
}

// What the decoder gives that no Add call makes (RawStr, ShortGUID) Encode
// sends as it came: the same bytes plain, the same message enciphered.
func TestReceivedValuesGoBackAsTheyCame(t *testing.T) {
	key := bytes.Repeat([]byte{5}, 16)
	m := NewMessage(7, 1)
	m.Params = []Param{{1, RawStr{0}}, {2, RawStr("hi")}, {3, ShortGUID{1, 2, 3}}, {4, uint8(9)}, {5, RawStr("a\x00b")}}
	wire, err := Encode(m, nil)
	want := cat(head(5, 7+8+9+3+9), []byte{19, 1, 1, 0, 0, 0, 0}, []byte{19, 2, 2, 0, 0, 0, 'h', 'i'},
		[]byte{18, 3, 3, 0, 0, 0, 1, 2, 3}, []byte{1, 4, 9}, []byte{19, 5, 3, 0, 0, 0, 'a', 0, 'b'})
	if err != nil || !bytes.Equal(wire, want) {
		t.Fatalf("%x (%v), want %x", wire, err, want)
	}
	m.Encrypt = 1
	if wire, err = Encode(m, key); err != nil {
		t.Fatal(err)
	}
	got, err := decodeAll(t, wire, 0, DecoderOptions{Key: key})
	if err != nil || len(got) != 1 || !reflect.DeepEqual(got[0].Params, m.Params) {
		t.Fatalf("%#v (%v), want %#v", got, err, m.Params)
	}
}
