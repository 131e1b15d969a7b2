module zelkconform

go 1.19

require zelkparser v0.0.0

replace zelkparser => ../../bindings/go
