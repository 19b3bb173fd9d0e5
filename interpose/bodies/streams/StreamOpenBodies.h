// Bodies of the stream open and close interposers: fopen, freopen, fdopen,
// fclose, fcloseall and fflush. A stream on a routed path is an ordinary C
// library stream over a duplicate of its handle's placeholder descriptor;
// the stream interposers recognise it by its descriptor alone. Each body
// takes the serving context (null: straight to the C library) and answers
// as the C library does; none throws. Any thread.
#pragma once

#include <stdio.h>

class AlternateFS;

namespace tavo {

using RealFopenFn = FILE* (*)(const char* path, const char* mode);
using RealFreopenFn = FILE* (*)(const char* path, const char* mode, FILE* stream);

[[nodiscard]] FILE* FopenBody(AlternateFS* context, RealFopenFn real, const char* path,
                              const char* mode);
[[nodiscard]] FILE* FreopenBody(AlternateFS* context, RealFreopenFn real, const char* path,
                                const char* mode, FILE* stream);
[[nodiscard]] FILE* FdopenBody(AlternateFS* context, int fd, const char* mode);
int FcloseBody(AlternateFS* context, FILE* stream);
int FcloseallBody(AlternateFS* context);
int FflushBody(AlternateFS* context, FILE* stream);

}  // namespace tavo
