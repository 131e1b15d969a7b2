module zelkparser

go 1.19
