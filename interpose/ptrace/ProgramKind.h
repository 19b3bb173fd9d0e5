// Whether the preload library can serve a program or the program must run
// traced: statically linked programs, programs without the C library and
// Go programs (their runtime calls the kernel itself, even when the
// program links the C library for cgo) cannot take it. Reads the ELF file;
// allocates; call it before forking or in a single-threaded child.
#pragma once

enum class ProgramKind {
  kTakesPreload,  // a dynamic program that links the C library
  kNeedsTracing,
  kUnknown,  // not an ELF file, or unreadable: run it as it is
};

[[nodiscard]] ProgramKind ClassifyProgram(const char* path);
// ClassifyProgram of the program an open descriptor names.
[[nodiscard]] ProgramKind ClassifyProgramFd(int fd);

// Whether the ELF file at path is a Go program (its sections say so).
[[nodiscard]] bool IsGoProgram(const char* path);

// True when executing path would change the process's credentials (a
// set-user-id or set-group-id file owned by another user or group than
// the effective ones). Under a tracer or NO_NEW_PRIVS the kernel ignores
// those bits, so such a program must run unchanged and untraced.
[[nodiscard]] bool ExecChangesCredentials(const char* path);

// ExecChangesCredentials, with a warning on standard error naming the
// program when it does: such a program runs untraced.
[[nodiscard]] bool RunsUntracedForItsCredentials(const char* path);
