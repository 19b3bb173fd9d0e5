// The local-file work bench_StaticLauncher times, as a Go program: the same
// steps as static_workload.c.
package main

import (
	"fmt"
	"io"
	"os"
	"path/filepath"
)

const (
	files    = 2000
	fileSize = 4096
	block    = 65536
	copied   = 4096
)

func check(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

func main() {
	if len(os.Args) < 2 {
		return
	}
	folder := os.Args[1]
	data := make([]byte, block)
	for i := range data {
		data[i] = 'x'
	}
	name := func(i int) string { return filepath.Join(folder, fmt.Sprintf("f%04d", i)) }
	for i := 0; i < files; i++ {
		check(os.WriteFile(name(i), data[:fileSize], 0600))
	}
	for i := 0; i < files; i++ {
		st, err := os.Stat(name(i))
		check(err)
		if st.Size() != fileSize {
			check(fmt.Errorf("size %d", st.Size()))
		}
		f, err := os.Open(name(i))
		check(err)
		_, err = io.ReadFull(f, data[:fileSize])
		check(err)
		f.Close()
	}
	entries, err := os.ReadDir(folder)
	check(err)
	if len(entries) != files {
		check(fmt.Errorf("listed %d", len(entries)))
	}
	for i := 0; i < files; i++ {
		check(os.Remove(name(i)))
	}
	source, target := filepath.Join(folder, "big"), filepath.Join(folder, "copy")
	out, err := os.Create(source)
	check(err)
	for i := 0; i < copied; i++ {
		_, err = out.Write(data)
		check(err)
	}
	out.Close()
	in, err := os.Open(source)
	check(err)
	out, err = os.Create(target)
	check(err)
	buffer := make([]byte, block)
	for {
		n, err := in.Read(buffer)
		if n > 0 {
			_, werr := out.Write(buffer[:n])
			check(werr)
		}
		if err == io.EOF {
			break
		}
		check(err)
	}
	in.Close()
	out.Close()
	check(os.Remove(source))
	check(os.Remove(target))
}
