// The temporary-file family: mkstemp and its variants, mktemp and
// mkdtemp. A template is a path whose six characters before an optional
// suffix are "XXXXXX". The C library serves local templates; a template on
// a cloud path (or one the C library cannot serve) is filled here, so that
// the file or folder is made through the open and mkdir bodies on the
// cloud. Names are tried at most 100 times. Any thread; errno as the C
// library sets it.
#pragma once

#include <cstddef>

class AlternateFS;

namespace tavo {

// Every mkstemp variant as one call: the suffix length (0 without "s" in
// the name) and the extra open flags (0 without "o").
using RealMkstempFn = int (*)(char* tmpl, int suffixLength, int flags);

int MkstempBody(AlternateFS* context, RealMkstempFn real, char* tmpl, int suffixLength, int flags);
char* MktempBody(AlternateFS* context, char* tmpl);
char* MkdtempBody(AlternateFS* context, char* tmpl);

// Fills six characters from A-P and a-p, from the clock and two addresses.
void TemplateFill(char* six);

}  // namespace tavo
