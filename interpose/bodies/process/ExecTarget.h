// Which program an exec from an intercepted program really runs: the
// program itself, tavo-cp in place of cp, the static launcher (for Go and
// statically linked programs, cloud-stored programs and TAVO_PATCH_ALL),
// a cloud-stored script's "#!" interpreter, or none (a cloud program
// without execute permission). Cloud-stored programs are read through the
// context's bodies. Any thread; descriptors opened here are closed before
// return.
#pragma once

#include <string>

class AlternateFS;
struct ExecVectors;

// The program to execute for path: path itself when nothing changes;
// another program (with *argv pointed at vectors.launcherArgv) when the
// exec is rerouted; null with errno EACCES (a cloud program without
// execute permission) or ENOEXEC (a cloud program that neither a "#!"
// line nor the launcher can run). context null: path.
[[nodiscard]] const char* ResolveExecTarget(AlternateFS* context, const char* path,
                                            char* const** argv, ExecVectors& vectors,
                                            bool searchPath, char* const* envp);

