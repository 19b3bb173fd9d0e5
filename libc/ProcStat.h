// Reading a /proc stat file, of a process or one of its tasks, without
// allocating: safe in a signal handler and on a wait's path.
#pragma once

#include <cstddef>

namespace tavo::real {

// Reads the stat file at path into text (at most size - 1 bytes, ended by
// a zero) and returns the ')' that ends the command name, after which the
// fields follow: the name may hold blanks and parentheses itself, so only
// the last ')' is its end. Null when the file cannot be read.
const char* ReadProcStat(const char* path, char* text, size_t size);

}  // namespace tavo::real
