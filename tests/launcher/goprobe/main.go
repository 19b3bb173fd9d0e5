// The launcher's probe as a Go program (no C library at all): prints its
// arguments and environment, then exits with the status "exit=N" asks for.
package main

import (
	"fmt"
	"os"
	"strconv"
	"strings"
)

func main() {
	fmt.Printf("argc=%d\n", len(os.Args))
	for _, arg := range os.Args {
		fmt.Printf("argv=%s\n", arg)
	}
	for _, env := range os.Environ() {
		fmt.Printf("env=%s\n", env)
	}
	last := os.Args[len(os.Args)-1]
	if strings.HasPrefix(last, "exit=") {
		status, _ := strconv.Atoi(last[5:])
		os.Exit(status)
	}
}
