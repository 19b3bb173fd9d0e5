// The static launcher's own exec, environment and popen: in tavo-static
// the core cannot call through to a C library that keeps the program's
// environment (the program's C library is the program's own, and the
// launcher's environ is not what the program sees), so these work on the
// environment map, which the launcher writes into the program's initial
// stack and which the children it starts inherit.
//
// Any thread. The exec functions return only on failure (-1 with errno).
#pragma once

#include <stdio.h>

// Executes path with argv and every variable the map holds.
int LauncherExecve(const char* path, char* const argv[]);
// The C library's execvpe search over PATH (read from the map; unset:
// "/usr/local/bin:/bin:/usr/bin"); a null envp means the map's variables.
int LauncherExecvpe(const char* file, char* const argv[], char* const envp[]);
int LauncherExecvp(const char* file, char* const argv[]);

// Set or remove a variable in the map, marked for started programs and
// the program's initial stack. Always 0; setenv always overwrites.
int LauncherSetenv(const char* name, const char* value, int overwrite);
int LauncherUnsetenv(const char* name);
// The program never sees the interposition library's variable.
void UnsetPreloadVariable();

// Runs command through "/bin/sh -c" and returns a stream on its standard
// output (mode "r...") or standard input (mode "w..."); only the first
// character of mode counts. Null with EINVAL for another mode, null with
// the start's errno when no child could be started. Close the stream with
// LauncherPclose, which waits for the child.
FILE* LauncherPopen(const char* command, const char* mode);
// Closes the stream and returns the child's wait status; -1 with errno
// (ECHILD for a stream LauncherPopen did not make).
int LauncherPclose(FILE* stream);
