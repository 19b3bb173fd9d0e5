module gomd5sum

go 1.19
