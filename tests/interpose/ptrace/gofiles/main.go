// File calls of a Go program (no C library), for the path handlers' tests:
// gofiles CALL ARGS... prints what the call gave, or "error: ..." .
//   cat FILE          the file's bytes
//   readdir DIR       the names, one a line
//   rename A B        renames
//   mkdirall PATH     makes the folder and its parents
//   chdircat DIR NAME enters DIR, then reads NAME relative to it
//   threads FILE N    N goroutines read FILE at once; prints "same" when all agree
package main

import (
	"fmt"
	"os"
	"sync"
)

func fail(err error) {
	fmt.Printf("error: %v\n", err)
	os.Exit(1)
}

func main() {
	args := os.Args[1:]
	if len(args) < 2 {
		os.Exit(2)
	}
	switch args[0] {
	case "cat":
		data, err := os.ReadFile(args[1])
		if err != nil {
			fail(err)
		}
		os.Stdout.Write(data)
	case "readdir":
		entries, err := os.ReadDir(args[1])
		if err != nil {
			fail(err)
		}
		for _, e := range entries {
			fmt.Println(e.Name())
		}
	case "rename":
		if err := os.Rename(args[1], args[2]); err != nil {
			fail(err)
		}
	case "mkdirall":
		if err := os.MkdirAll(args[1], 0755); err != nil {
			fail(err)
		}
	case "chdircat":
		if err := os.Chdir(args[1]); err != nil {
			fail(err)
		}
		data, err := os.ReadFile(args[2])
		if err != nil {
			fail(err)
		}
		os.Stdout.Write(data)
	case "threads":
		var n int
		fmt.Sscanf(args[2], "%d", &n)
		results := make([]string, n)
		var wg sync.WaitGroup
		for i := 0; i < n; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				data, err := os.ReadFile(args[1])
				if err != nil {
					results[i] = err.Error()
					return
				}
				results[i] = string(data)
			}(i)
		}
		wg.Wait()
		for _, r := range results {
			if r != results[0] {
				fmt.Println("differ")
				return
			}
		}
		fmt.Println("same " + results[0])
	default:
		os.Exit(2)
	}
}
