// The child's side of ChildProcess::Start, between fork and exec: runs the
// pre-exec callback, edits the environment passed on, waits for the poke,
// connects the pipes to descriptors 0 to 2 and execs. Runs only in the
// freshly forked, single-threaded child; never returns.
#pragma once

#include <cstdint>
#include <functional>

// Pipe ends made by the parent before fork; -1 where there is none.
// in: the child reads [0], the parent writes [1]; out and err: the parent
// reads [0], the child writes [1].
struct ChildPipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  void CloseAll();
};

[[noreturn]] void RunChild(uint32_t flags, const std::function<void()>& preExec, const char* path,
                           char* const* argv, ChildPipes& pipes);
