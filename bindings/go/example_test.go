package zelkparser_test

import (
	"bytes"
	"fmt"

	"zelkparser"
)

func Example() {
	m := zelkparser.NewMessage(0x0102, 7).Byte(1, 42).Word(2, 0x1234).Str(4, "hi")
	wire, err := zelkparser.Encode(m, nil)
	if err != nil {
		panic(err)
	}
	d := zelkparser.NewDecoder(bytes.NewReader(wire), zelkparser.DecoderOptions{})
	defer d.Close()
	got, err := d.Next()
	if err != nil {
		panic(err)
	}
	for _, p := range got.Params {
		fmt.Printf("%d: %T %v\n", p.ID, p.Value, p.Value)
	}
	// Output:
	// 1: uint8 42
	// 2: uint16 4660
	// 4: string hi
}
