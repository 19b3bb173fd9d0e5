// The launcher's probe as a Go program (no C library at all): prints its
// arguments and environment, with "exec" starts two programs through
// os/exec (which forks by vfork), then exits with the status "exit=N"
// asks for.
package main

import (
	"fmt"
	"os"
	"os/exec"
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
	for _, arg := range os.Args[1:] {
		if arg == "exec" {
			fmt.Printf("exec_true=%v\n", exec.Command("/bin/true").Run())
			fmt.Printf("exec_missing=%v\n", exec.Command("/nonexistent/missing").Run())
		}
	}
	last := os.Args[len(os.Args)-1]
	if strings.HasPrefix(last, "exit=") {
		status, _ := strconv.Atoi(last[5:])
		os.Exit(status)
	}
}
