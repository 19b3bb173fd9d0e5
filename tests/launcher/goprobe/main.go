// The launcher's probe as a Go program (no C library at all): prints its
// arguments and environment, with "exec" starts two programs through
// os/exec (which forks by vfork), with "signal" sends itself SIGUSR1 and
// SIGINT and says which of them os/signal delivered, then exits with the
// status "exit=N" asks for.
package main

import (
	"fmt"
	"os"
	"os/exec"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
	"time"
)

// Each signal sent to the process arrives on the channel, or the wait
// ends after a few seconds.
func notified() {
	arrived := make(chan os.Signal, 2)
	signal.Notify(arrived, syscall.SIGUSR1, syscall.SIGINT)
	for _, sig := range []syscall.Signal{syscall.SIGUSR1, syscall.SIGINT} {
		syscall.Kill(os.Getpid(), sig)
		select {
		case got := <-arrived:
			fmt.Printf("signal=%v\n", got)
		case <-time.After(5 * time.Second):
			fmt.Printf("signal=none\n")
		}
	}
	signal.Stop(arrived)
}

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
		if arg == "signal" {
			notified()
		}
	}
	last := os.Args[len(os.Args)-1]
	if strings.HasPrefix(last, "exit=") {
		status, _ := strconv.Atoi(last[5:])
		os.Exit(status)
	}
}
