// The C streams that a popen of ours made, each with the shell it waits
// for at pclose. The launcher's popen and the preload's popen body both
// file their streams here; each waits with its own wait call.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <vector>

using PipeWaitFunction = pid_t (*)(pid_t pid, int* status, int options);

// A stream on the parent's end of the pipe to child pid, filed for
// ClosePipeStream. Null when no stream can be made: the end is then closed
// and the child waited for, so nothing is left behind.
FILE* FilePipeStream(int fd, pid_t pid, bool reading, PipeWaitFunction wait);

// Closes a filed stream and waits for its child: true with the child's
// status word (-1 when the wait failed); false, touching nothing, for a
// stream that was never filed.
bool ClosePipeStream(FILE* stream, PipeWaitFunction wait, int* status);

// The descriptors of the filed streams, which a later popen's child must
// not inherit.
std::vector<int> PipeStreamDescriptors();
