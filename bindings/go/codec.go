package zelkparser

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"os"
	"path/filepath"
	"unsafe"
)

// Error codes of the library (ZELK_E_*) that this package names itself.
const (
	ErrNoMemory    = 3
	ErrBadArgument = 4
	ErrShortBody   = 16
	ErrBadValue    = 18
)

// Error is a message the library refused to build, encode or decode.
type Error struct {
	Code     int    // the library's reason, a ZELK_E_* number
	Reason   string // its sentence
	Offset   int64  // byte offset in the message where the failing field starts; -1 when none
	Position int64  // offset of the message's first byte in the stream decoded; -1 when encoding
	Detail   string // what the binding adds: which parameter, what was wrong
}

func (e *Error) Error() string {
	s := e.Reason
	if e.Detail != "" {
		s = e.Detail + ": " + s
	}
	if e.Position >= 0 {
		s = fmt.Sprintf("the message at stream offset %d: %s", e.Position, s)
	}
	if e.Offset >= 0 {
		s += fmt.Sprintf(" (at byte %d of the message)", e.Offset)
	}
	return s
}

// ErrIncomplete is what Decoder.Next gives when the stream ends inside a message.
var ErrIncomplete = errors.New("zelkparser: the stream ends inside a message")

func refusal(code int, detail string) *Error {
	return &Error{Code: code, Reason: ErrorText(code), Offset: -1, Position: -1, Detail: detail}
}

// Encode gives the wire bytes of a message. key (16 bytes) enciphers the
// body when m.Encrypt is not 0.
func Encode(m *Message, key []byte) ([]byte, error) {
	if m.Encrypt != 0 && len(key) != 16 {
		return nil, refusal(ErrBadArgument, "an enciphered message needs a 16-byte key")
	}
	q, err := newParser()
	if err != nil {
		return nil, err
	}
	defer q.free()
	q.setHeader(m.Cmd, m.Seq, m.Encrypt)
	asSent := map[int]uint8{} // slot -> type code of the values added as data
	files := false
	for i, prm := range m.Params {
		where := fmt.Sprintf("parameter %d (id %d)", i+1, prm.ID)
		if f, isFile := prm.Value.(File); isFile && f.Path == "" {
			// The library sends the contents of a named file: an empty one.
			empty, err := os.CreateTemp("", "zelk-empty-")
			if err != nil {
				return nil, refusal(6, where+": "+err.Error())
			}
			empty.Close()
			defer os.Remove(empty.Name())
			prm.Value = File{Path: empty.Name()}
		}
		if s, isStr := prm.Value.(string); isStr {
			for k := 0; k < len(s); k++ {
				if s[k] == 0 {
					return nil, refusal(ErrBadArgument, where+": a string cannot hold a zero byte")
				}
			}
		}
		before := q.count()
		// Values no Add call makes (received ones, given back) are added
		// as data and sent with their own type code: see sentAsTyped.
		switch v := prm.Value.(type) {
		case RawStr:
			asSent[before] = TypeStr
			prm.Value = []byte(v)
		case ShortGUID:
			asSent[before] = TypeGUID
			prm.Value = []byte(v)
		case File:
			files = true
		}
		if !q.add(prm) {
			if _, isVariant := prm.Value.(Variant); isVariant {
				return nil, refusal(ErrBadValue, where+": the VARIANT blob does not hold what its words say")
			}
			return nil, refusal(ErrBadArgument, fmt.Sprintf("%s: a value of Go type %T", where, prm.Value))
		}
		if q.count() == before {
			e := q.fail(false, -1)
			e.Detail = where
			return nil, e
		}
	}
	if m.Encrypt != 0 {
		q.setKey(key)
	}
	// A file is never enciphered: the library refuses that message on the
	// plain way.
	if len(asSent) > 0 && !(files && m.Encrypt != 0) {
		return sentAsTyped(q, m, key, asSent)
	}
	wire, ok := q.streamOut(nil)
	if !ok {
		return nil, q.fail(false, -1)
	}
	return wire, nil
}

// sentAsTyped streams out q, whose slots in asSent were added as data, with
// those slots' own type codes: the library's decoder takes such values from
// any peer and its encoder sends them as they came. The plain message is
// streamed out and its type codes rewritten; an enciphered one is then
// received into a second object, which streams it out enciphered.
func sentAsTyped(q *parser, m *Message, key []byte, asSent map[int]uint8) ([]byte, error) {
	q.setEncrypt(0)
	wire, ok := q.streamOut(nil)
	if !ok {
		return nil, q.fail(false, -1)
	}
	for at, slot := HeaderSize, 0; at < len(wire); slot++ {
		t := wire[at]
		if typ, raw := asSent[slot]; raw {
			wire[at] = typ
		}
		if n := scalarSize(t); n > 0 {
			at += 2 + n
		} else {
			at += 6 + int(binary.LittleEndian.Uint32(wire[at+2:]))
		}
	}
	if m.Encrypt == 0 {
		return wire, nil
	}
	again, err := newParser()
	if err != nil {
		return nil, err
	}
	defer again.free()
	c := cbytes(wire)
	defer cfree(c)
	for at, step := 0, 0; step != int(stepDone); {
		var used int
		step, used = again.streamIn(unsafe.Add(c, at), len(wire)-at)
		if step == int(stepError) || used <= 0 && step != int(stepDone) {
			return nil, again.fail(false, -1)
		}
		at += used
	}
	again.reset(true)
	again.setHeader(m.Cmd, m.Seq, m.Encrypt)
	again.setKey(key)
	out, ok := again.streamOut(nil)
	if !ok {
		return nil, again.fail(false, -1)
	}
	return out, nil
}

// record is one parameter record of a plain body, read from its bytes: the
// order of the parameters, strings with all their bytes and the blobs of
// VARIANTs, which the library's lookups by id cannot give.
type record struct {
	typ, id uint8
	length  uint32
	value   []byte // nil for a file
}

// walker is fed the bytes of one message in order and collects the records
// of a plain body. File contents are skipped; an enciphered body is only
// counted (enciphered is then set and records stays empty).
type walker struct {
	buf        []byte
	skip       uint64
	count      int // -1 until the header is in
	enciphered bool
	records    []record
}

func newWalker() *walker { return &walker{count: -1} }

func (w *walker) feed(p []byte) {
	for len(p) > 0 {
		if w.skip > 0 {
			n := uint64(len(p))
			if n > w.skip {
				n = w.skip
			}
			w.skip -= n
			p = p[n:]
			continue
		}
		// A slice at a time, so what is held while parsing stays small.
		n := len(p)
		if n > 1<<16 {
			n = 1 << 16
		}
		w.buf = append(w.buf, p[:n]...)
		p = p[n:]
		w.parse()
	}
}

func (w *walker) parse() {
	b := w.buf
	at := 0
	le := binary.LittleEndian
	if w.count < 0 {
		if len(b) < HeaderSize {
			return
		}
		at = HeaderSize
		count, bodyLen := int(b[6]), uint64(le.Uint32(b[7:]))
		// As the library reads it, a header without parameters or without a
		// body is the whole message.
		switch {
		case count == 0 || bodyLen == 0:
			w.count = 0
		case b[5] != 0:
			w.enciphered = true
			w.count = 0
			w.skip = bodyLen
		default:
			w.count = count
		}
	}
	for len(w.records) < w.count && len(b)-at >= 2 {
		t, id := b[at], b[at+1]
		if size := scalarSize(t); size > 0 {
			if len(b)-at < 2+size {
				break
			}
			w.records = append(w.records, record{t, id, uint32(size), append([]byte(nil), b[at+2:at+2+size]...)})
			at += 2 + size
			continue
		}
		if len(b)-at < 6 {
			break
		}
		n := le.Uint32(b[at+2:])
		if t == TypeFile {
			// The contents are skipped: what is held now, the rest as it comes.
			w.records = append(w.records, record{t, id, n, nil})
			at += 6
			take := uint64(len(b) - at)
			if take > uint64(n) {
				take = uint64(n)
			}
			at += int(take)
			w.skip = uint64(n) - take
			if w.skip > 0 {
				break
			}
			continue
		}
		if uint64(len(b)-at) < 6+uint64(n) {
			break
		}
		w.records = append(w.records, record{t, id, n, append(make([]byte, 0, n), b[at+6:at+6+int(n)]...)})
		at += 6 + int(n)
	}
	if w.enciphered {
		take := uint64(len(b) - at)
		if take > w.skip {
			take = w.skip
		}
		at += int(take)
		w.skip -= take
	}
	w.buf = append(w.buf[:0], b[at:]...)
}

func scalarSize(t uint8) int {
	switch t {
	case TypeByte:
		return 1
	case TypeWord:
		return 2
	case TypeDWord:
		return 4
	}
	return 0
}

// DecoderOptions say how a Decoder treats what it receives.
type DecoderOptions struct {
	Key      []byte // 16 bytes, for enciphered bodies
	FilesDir string // where received files go (default: the current directory)
}

// Decoder reads messages from a stream of any number of them back to back,
// in whatever chunks the reader gives.
type Decoder struct {
	r       io.Reader
	opts    DecoderOptions
	q       *parser
	w       *walker
	chunk   unsafe.Pointer // C memory the library reads from
	size    int
	have    int // bytes in chunk
	at      int // bytes of chunk taken
	pos     int64
	start   int64
	err     error
	started bool
}

const chunkSize = 1 << 16

// NewDecoder reads from r. Close it when done: it holds a library object
// (and, mid-message, a partly received file).
func NewDecoder(r io.Reader, opts DecoderOptions) *Decoder {
	return &Decoder{r: r, opts: opts}
}

// Position is the number of the stream's bytes taken so far.
func (d *Decoder) Position() int64 { return d.pos }

// Next gives the next whole message; io.EOF at a clean end of the stream,
// ErrIncomplete when it ends inside a message, an *Error when a message is
// refused (nothing is read after it), or the reader's own error.
func (d *Decoder) Next() (*Message, error) {
	if d.err != nil {
		return nil, d.err
	}
	if d.q == nil {
		if len(d.opts.Key) != 0 && len(d.opts.Key) != 16 {
			d.err = refusal(ErrBadArgument, "a key has 16 bytes")
			return nil, d.err
		}
		q, err := newParser()
		if err != nil {
			d.err = err
			return nil, err
		}
		d.q = q
		if d.opts.Key != nil {
			q.setKey(d.opts.Key)
		}
		dir := d.opts.FilesDir
		if dir == "" {
			dir = "."
		}
		if abs, err := filepath.Abs(dir); err == nil {
			dir = abs
		}
		q.setTempPath(dir)
		d.chunk = cmalloc(chunkSize)
		d.size = chunkSize
	}
	for {
		if d.at == d.have {
			n, err := d.r.Read(unsafe.Slice((*byte)(d.chunk), d.size))
			d.at, d.have = 0, n
			if n == 0 {
				if err == nil {
					continue
				}
				if err == io.EOF {
					if d.started {
						err = ErrIncomplete
					}
				}
				d.err = err
				d.removeMessageFiles()
				d.release()
				return nil, err
			}
		}
		if d.w == nil {
			d.w = newWalker()
			d.start = d.pos
		}
		step, used := d.q.streamIn(unsafe.Add(d.chunk, d.at), d.have-d.at)
		d.w.feed(unsafe.Slice((*byte)(unsafe.Add(d.chunk, d.at)), used))
		d.at += used
		d.pos += int64(used)
		if used > 0 {
			d.started = true
		}
		switch step {
		case int(stepError):
			e := d.q.fail(true, d.start)
			d.err = e
			d.removeMessageFiles()
			d.release()
			return nil, e
		case int(stepDone):
			m := d.received()
			d.q.reset(false)
			d.w = nil
			d.started = false
			return m, nil
		}
		if used == 0 && d.at < d.have {
			// Nothing taken from what is left: the library wants no more of this chunk.
			d.at = d.have
		}
	}
}

// received is the message just completed, taken out of the library object
// in the order the library lists its parameters. Lookups go by id, the
// first slot with the id deciding; taking each parameter out once read
// brings duplicates in wire order. Strings and VARIANTs come from the
// walker's records: the getters give a string only up to its first zero
// byte, and no VARIANT blob at all.
func (d *Decoder) received() *Message {
	q := d.q
	records := d.w.records
	if d.w.enciphered {
		records = q.plainRecords()
	}
	cmd, seq, enc, count := q.header()
	m := &Message{Cmd: cmd, Seq: seq, Encrypt: enc}
	for k := 0; ; k++ {
		id, typ, ok := q.paramAt(0)
		if !ok {
			break
		}
		var raw []byte
		if k < len(records) && records[k].id == id && records[k].typ == typ {
			raw = records[k].value
		}
		var v interface{}
		switch typ {
		case TypeByte:
			v = q.byteParam(id)
		case TypeWord:
			v = q.wordParam(id)
		case TypeDWord:
			v = q.dwordParam(id)
		case TypeData:
			v = q.dataParam(id)
		case TypeStr:
			switch {
			case len(raw) == 1 && raw[0] == 0, len(raw) > 0 && raw[len(raw)-1] != 0:
				v = RawStr(append([]byte{}, raw...))
			case len(raw) > 0:
				v = string(raw[:len(raw)-1])
			default:
				v = ""
			}
		case TypeGUID:
			if g, isGUID := q.guidParam(id); isGUID && len(raw) == 16 {
				v = g
			} else {
				v = ShortGUID(append([]byte{}, raw...))
			}
		case TypeFile:
			var size uint32
			if k < len(records) {
				size = records[k].length
			}
			v = File{Path: q.fileName(id), Size: size}
		case TypeVariant:
			v = Variant{append([]byte{}, raw...)}
		}
		m.Params = append(m.Params, Param{id, v})
		q.remove(id)
	}
	if len(m.Params) == 0 {
		m.ParamCount = count
	}
	return m
}

// plainRecords are the records of a received enciphered message, streamed
// out again as plain.
func (q *parser) plainRecords() []record {
	_, _, flag, _ := q.header()
	q.setEncrypt(0)
	q.reset(true)
	wire, _ := q.streamOut(nil)
	q.reset(true)
	q.setEncrypt(flag)
	w := newWalker()
	w.feed(wire)
	return w.records
}

// removeMessageFiles deletes the files of the message under way, which is
// not given back (refused, cut off or dropped): they may have arrived whole,
// but no message names them to the host. Rewinding first deletes a file that
// did not arrive whole.
func (d *Decoder) removeMessageFiles() {
	if d.q == nil || d.w == nil {
		return
	}
	d.q.reset(true)
	for id := 0; id < 256; id++ {
		for typ := d.q.paramType(id); typ != 0; typ = d.q.paramType(id) {
			if typ == TypeFile {
				if name := d.q.fileName(uint8(id)); name != "" {
					os.Remove(name)
				}
			}
			d.q.remove(uint8(id))
		}
	}
	d.w = nil
}

func (d *Decoder) release() {
	if d.q != nil {
		d.q.free()
		d.q = nil
	}
	if d.chunk != nil {
		cfree(d.chunk)
		d.chunk = nil
	}
}

// Close drops the message under way, deleting the files it received, whole
// or not: no message names them.
func (d *Decoder) Close() error {
	d.removeMessageFiles()
	d.release()
	if d.err == nil {
		d.err = errors.New("zelkparser: the decoder is closed")
	}
	return nil
}
