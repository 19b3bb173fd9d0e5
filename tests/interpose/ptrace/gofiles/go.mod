module gofiles

go 1.19
