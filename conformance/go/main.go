// The Go binding (bindings/go) as a program under test of the conformance
// kit, through its public interface only: Encode and Decoder. Requests and
// replies are length-prefixed JSON on standard input and output
// (conformance/PROTOCOL.md); messages are in the JSON form of the zelk tool.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math"
	"os"
	"strings"
	"unicode/utf8"

	"zelkparser"
)

type obj = map[string]interface{}

func readFrame(r io.Reader) (obj, error) {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return nil, err
	}
	body := make([]byte, binary.BigEndian.Uint32(head[:]))
	if _, err := io.ReadFull(r, body); err != nil {
		return nil, err
	}
	dec := json.NewDecoder(bytes.NewReader(body))
	dec.UseNumber()
	var req obj
	err := dec.Decode(&req)
	return req, err
}

func writeFrame(w *bufio.Writer, reply obj) {
	body, err := json.Marshal(reply)
	if err != nil {
		body, _ = json.Marshal(obj{"ok": false, "code": 0, "offset": nil, "error": err.Error()})
	}
	var head [4]byte
	binary.BigEndian.PutUint32(head[:], uint32(len(body)))
	w.Write(head[:])
	w.Write(body)
	w.Flush()
}

// formError is a message the JSON form cannot express; the library is not asked.
type formError struct{ text string }

func (e formError) Error() string { return e.text }

func failf(format string, args ...interface{}) error { return formError{fmt.Sprintf(format, args...)} }

func unsigned(o obj, key string, top uint64) (uint64, error) {
	n, ok := o[key].(json.Number)
	if !ok {
		return 0, failf("%q must be an integer", key)
	}
	v, err := parseUint(n)
	if err != nil || v > top {
		return 0, failf("%q is out of range 0..%d", key, top)
	}
	return v, nil
}

func parseUint(n json.Number) (uint64, error) {
	var v uint64
	_, err := fmt.Sscan(string(n), &v)
	if err != nil || strings.ContainsAny(string(n), ".eE-") {
		return 0, errors.New("not an unsigned integer")
	}
	return v, nil
}

func hexOf(o obj, key string) ([]byte, error) {
	s, ok := o[key].(string)
	if !ok {
		return nil, failf("%q must be a string", key)
	}
	b, err := hex.DecodeString(s)
	if err != nil {
		return nil, failf("%q is not well-formed hexadecimal", key)
	}
	return b, nil
}

func variantOf(q obj) (zelkparser.Variant, error) {
	if _, ok := q["blob_hex"]; ok {
		b, err := hexOf(q, "blob_hex")
		return zelkparser.Variant{Blob: b}, err
	}
	name, _ := q["vt"].(string)
	if name == "VT_BSTR" {
		s, ok := q["value"].(string)
		if !ok {
			return zelkparser.Variant{}, failf("a VT_BSTR variant needs a string value")
		}
		v, err := zelkparser.NewBSTR(s)
		if err != nil {
			return v, formError{err.Error()}
		}
		return v, nil
	}
	if strings.HasPrefix(name, "VT_ARRAY|") {
		vt, ok := zelkparser.VTByName(strings.TrimPrefix(name, "VT_ARRAY|"))
		list, isList := q["elements"].([]interface{})
		if !ok || !isList {
			return zelkparser.Variant{}, failf("%q with elements is not an array the form builds", name)
		}
		var lbound int64
		if n, has := q["lbound"].(json.Number); has {
			var err error
			if lbound, err = n.Int64(); err != nil || lbound < math.MinInt32 || lbound > math.MaxInt32 {
				return zelkparser.Variant{}, failf("lbound is out of range")
			}
		}
		elements := make([]interface{}, len(list))
		for k, e := range list {
			v, err := scalarOf(vt, e)
			if err != nil {
				return zelkparser.Variant{}, err
			}
			elements[k] = v
		}
		v, err := zelkparser.NewArray(vt, int32(lbound), elements)
		if err != nil {
			return v, formError{err.Error()}
		}
		return v, nil
	}
	vt, ok := zelkparser.VTByName(name)
	if !ok {
		return zelkparser.Variant{}, failf("%q is not a VARIANT type the form builds", name)
	}
	value, err := scalarOf(vt, q["value"])
	if err != nil {
		return zelkparser.Variant{}, err
	}
	v, err := zelkparser.NewVariant(vt, value)
	if err != nil {
		return v, formError{err.Error()}
	}
	return v, nil
}

// scalarOf is a JSON value in the Go type NewVariant takes for vt.
func scalarOf(vt uint16, e interface{}) (interface{}, error) {
	switch vt {
	case zelkparser.VTEmpty, zelkparser.VTNull:
		if e != nil {
			return nil, failf("VT_EMPTY and VT_NULL take no value")
		}
		return nil, nil
	case zelkparser.VTBool:
		return e, nil
	case zelkparser.VTR4, zelkparser.VTR8, zelkparser.VTDate:
		n, ok := e.(json.Number)
		if !ok {
			return nil, failf("%v is not a number", e)
		}
		f, err := n.Float64()
		if err != nil && !math.IsInf(f, 0) {
			return nil, failf("%v is not a number", e)
		}
		return f, nil
	case zelkparser.VTUI1, zelkparser.VTUI2, zelkparser.VTUI4, zelkparser.VTUI8, zelkparser.VTUInt:
		n, ok := e.(json.Number)
		if !ok {
			return nil, failf("%v is not an integer", e)
		}
		u, err := parseUint(n)
		if err != nil {
			return nil, failf("%v is not an integer of 0 or more", e)
		}
		return u, nil
	}
	n, ok := e.(json.Number)
	if !ok {
		return nil, failf("%v is not an integer", e)
	}
	i, err := n.Int64()
	if err != nil {
		return nil, failf("%v is not a 64-bit integer", e)
	}
	return i, nil
}

func messageOf(m obj) (*zelkparser.Message, error) {
	cmd, err := unsigned(m, "cmd", 0xFFFF)
	if err != nil {
		return nil, err
	}
	msg := &zelkparser.Message{Cmd: uint16(cmd)}
	if _, has := m["seq"]; has {
		seq, err := unsigned(m, "seq", 0xFFFF)
		if err != nil {
			return nil, err
		}
		msg.Seq = uint16(seq)
	}
	if _, has := m["encrypt"]; has {
		enc, err := unsigned(m, "encrypt", 0xFF)
		if err != nil {
			return nil, err
		}
		msg.Encrypt = uint8(enc)
	}
	params, _ := m["params"].([]interface{})
	for _, p := range params {
		q, _ := p.(obj)
		if q == nil {
			return nil, failf("a parameter is an object")
		}
		id, err := unsigned(q, "id", 0xFF)
		if err != nil {
			return nil, err
		}
		var v interface{}
		switch q["type"] {
		case "byte":
			var n uint64
			n, err = unsigned(q, "value", 0xFF)
			v = uint8(n)
		case "word":
			var n uint64
			n, err = unsigned(q, "value", 0xFFFF)
			v = uint16(n)
		case "dword":
			var n uint64
			n, err = unsigned(q, "value", 0xFFFFFFFF)
			v = uint32(n)
		case "data":
			var b []byte
			b, err = hexOf(q, "hex")
			v = b
		case "str":
			// The bytes before the zero, sent as they travel when they hold
			// a zero or nothing; or every byte of the record.
			if _, has := q["wire_hex"]; has {
				var b []byte
				b, err = hexOf(q, "wire_hex")
				v = zelkparser.RawStr(b)
			} else if _, has := q["hex"]; has {
				var b []byte
				b, err = hexOf(q, "hex")
				v = string(b)
				if len(b) == 0 || bytes.IndexByte(b, 0) >= 0 {
					v = zelkparser.RawStr(append(b, 0))
				}
			} else if s, ok := q["value"].(string); ok {
				v = s
			} else {
				err = failf("a str parameter needs value or hex")
			}
		case "guid":
			if _, has := q["hex"]; has {
				var b []byte
				b, err = hexOf(q, "hex")
				var g zelkparser.GUID
				copy(g[:], b)
				v = g
				if len(b) != 16 {
					v = zelkparser.ShortGUID(b)
				}
			} else {
				s, _ := q["value"].(string)
				var g zelkparser.GUID
				if g, err = zelkparser.ParseGUID(s); err != nil {
					err = formError{err.Error()}
				}
				v = g
			}
		case "file":
			path, _ := q["path"].(string)
			v = zelkparser.File{Path: path}
		case "variant":
			v, err = variantOf(q)
		default:
			err = failf("unknown type %v", q["type"])
		}
		if err != nil {
			return nil, err
		}
		msg.Params = append(msg.Params, zelkparser.Param{ID: uint8(id), Value: v})
	}
	return msg, nil
}

func keyOf(req obj) ([]byte, error) {
	s, ok := req["key"].(string)
	if !ok {
		return nil, nil
	}
	return hex.DecodeString(s)
}

func refused(err error) obj {
	var e *zelkparser.Error
	if errors.As(err, &e) {
		r := obj{"ok": false, "code": e.Code, "offset": nil, "error": e.Error()}
		if e.Offset >= 0 {
			r["offset"] = e.Offset
		}
		return r
	}
	return obj{"ok": false, "code": 0, "offset": nil, "error": err.Error()}
}

func encode(req obj) obj {
	key, err := keyOf(req)
	if err != nil {
		return refused(err)
	}
	m, _ := req["message"].(obj)
	msg, err := messageOf(m)
	if err != nil {
		return refused(err)
	}
	wire, err := zelkparser.Encode(msg, key)
	if err != nil {
		return refused(err)
	}
	return obj{"ok": true, "wire": hex.EncodeToString(wire)}
}

func finite(v interface{}) bool {
	f, isFloat := v.(float64)
	return !isFloat || !math.IsInf(f, 0) && !math.IsNaN(f)
}

// variantJSON is the structured form of a blob when building that form gives
// back the very same blob (a sender's pointer words, which the library writes
// as zero, keep the blob as it came), else the blob itself.
func variantJSON(v zelkparser.Variant, q obj) {
	vt := v.VT()
	var fields obj
	var rebuilt zelkparser.Variant
	var err error = errors.New("no structured form")
	if value, ok := v.Scalar(); ok && finite(value) {
		fields = obj{"vt": zelkparser.VTName(vt)}
		if value != nil {
			fields["value"] = value
		}
		rebuilt, err = zelkparser.NewVariant(vt, value)
	} else if s, ok := v.Text(); ok {
		fields = obj{"vt": "VT_BSTR", "value": s}
		rebuilt, err = zelkparser.NewBSTR(s)
	} else if elem, lbound, elements, ok := v.Array(); ok {
		fields = obj{"vt": "VT_ARRAY|" + zelkparser.VTName(elem), "lbound": lbound, "elements": elements}
		for _, e := range elements {
			if !finite(e) {
				ok = false
			}
		}
		if ok {
			rebuilt, err = zelkparser.NewArray(elem, lbound, elements)
		}
	}
	if err == nil {
		// Through the library, as a sender would make it.
		wire, encErr := zelkparser.Encode(zelkparser.NewMessage(1, 0).Variant(0, rebuilt), nil)
		d := zelkparser.NewDecoder(bytes.NewReader(wire), zelkparser.DecoderOptions{})
		back, decErr := d.Next()
		d.Close()
		if encErr == nil && decErr == nil && len(back.Params) == 1 {
			if again, isVariant := back.Params[0].Value.(zelkparser.Variant); isVariant && bytes.Equal(again.Blob, v.Blob) {
				for k, f := range fields {
					q[k] = f
				}
				return
			}
		}
	}
	q["blob_hex"] = hex.EncodeToString(v.Blob)
}

func messageJSON(m *zelkparser.Message) obj {
	params := []interface{}{}
	for _, p := range m.Params {
		q := obj{"id": p.ID}
		switch v := p.Value.(type) {
		case uint8:
			q["type"], q["value"] = "byte", v
		case uint16:
			q["type"], q["value"] = "word", v
		case uint32:
			q["type"], q["value"] = "dword", v
		case []byte:
			q["type"], q["hex"] = "data", hex.EncodeToString(v)
		case string:
			q["type"] = "str"
			if utf8.ValidString(v) && !strings.ContainsRune(v, 0) {
				q["value"] = v
			} else {
				q["hex"] = hex.EncodeToString([]byte(v))
			}
		case zelkparser.RawStr:
			// A zero alone (no characters before it), or no final zero.
			q["type"] = "str"
			if len(v) == 1 && v[0] == 0 {
				q["hex"] = ""
			} else {
				q["wire_hex"] = hex.EncodeToString(v)
			}
		case zelkparser.GUID:
			q["type"], q["value"] = "guid", v.String()
		case zelkparser.ShortGUID:
			q["type"], q["hex"] = "guid", hex.EncodeToString(v)
		case zelkparser.File:
			q["type"], q["size"] = "file", v.Size
			if v.Path != "" {
				q["path"] = v.Path
			}
		case zelkparser.Variant:
			q["type"] = "variant"
			variantJSON(v, q)
		}
		params = append(params, q)
	}
	j := obj{"cmd": m.Cmd, "seq": m.Seq, "encrypt": m.Encrypt, "params": params}
	if len(m.Params) == 0 && m.ParamCount != 0 {
		j["param_count"] = m.ParamCount
	}
	return j
}

// chunked gives the stream one chunk per Read, cut where the request says.
type chunked struct {
	data []byte
	ends []int
	at   int
}

func (c *chunked) Read(p []byte) (int, error) {
	if c.at == len(c.data) {
		return 0, io.EOF
	}
	end := len(c.data)
	for len(c.ends) > 0 && c.ends[0] <= c.at {
		c.ends = c.ends[1:]
	}
	if len(c.ends) > 0 {
		end = c.ends[0]
	}
	if end-c.at > len(p) {
		end = c.at + len(p)
	}
	n := copy(p, c.data[c.at:end])
	c.at += n
	return n, nil
}

func decode(req obj) obj {
	var data []byte
	var err error
	if path, ok := req["wire_file"].(string); ok {
		data, err = os.ReadFile(path)
	} else {
		s, _ := req["wire"].(string)
		data, err = hex.DecodeString(s)
	}
	if err != nil {
		return refused(err)
	}
	c := &chunked{data: data}
	if n, ok := req["chunk_size"].(json.Number); ok {
		size, _ := n.Int64()
		if size < 1 {
			size = 1
		}
		for at := int(size); at < len(data); at += int(size) {
			c.ends = append(c.ends, at)
		}
	} else if cuts, ok := req["cuts"].([]interface{}); ok {
		for _, cut := range cuts {
			n, _ := cut.(json.Number).Int64()
			c.ends = append(c.ends, int(n))
		}
	}
	key, err := keyOf(req)
	if err != nil {
		return refused(err)
	}
	dir, _ := req["files_dir"].(string)
	d := zelkparser.NewDecoder(c, zelkparser.DecoderOptions{Key: key, FilesDir: dir})
	defer d.Close()
	messages := []interface{}{}
	for {
		m, err := d.Next()
		switch {
		case err == io.EOF:
			return obj{"ok": true, "messages": messages, "incomplete": false}
		case err == zelkparser.ErrIncomplete:
			return obj{"ok": true, "messages": messages, "incomplete": true}
		case err != nil:
			r := refused(err)
			r["messages"] = messages
			return r
		}
		messages = append(messages, messageJSON(m))
	}
}

func main() {
	in := bufio.NewReaderSize(os.Stdin, 1<<16)
	out := bufio.NewWriterSize(os.Stdout, 1<<16)
	for {
		req, err := readFrame(in)
		if err != nil {
			os.Exit(0)
		}
		switch req["op"] {
		case "hello":
			writeFrame(out, obj{"ok": true, "name": "zelkparser (Go binding, library " + zelkparser.Version() + ")",
				"ops": []string{"encode", "decode"}})
		case "encode":
			writeFrame(out, encode(req))
		case "decode":
			writeFrame(out, decode(req))
		case "quit":
			writeFrame(out, obj{"ok": true})
			os.Exit(0)
		default:
			writeFrame(out, obj{"ok": false, "unsupported": true})
		}
	}
}
