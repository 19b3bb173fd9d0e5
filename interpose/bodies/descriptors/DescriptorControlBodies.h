// The fcntl body: the commands that a descriptor of ours cannot leave to
// its placeholder go to the context's fcntl back end, before the real call
// or after its success; every other command is the real call alone. The
// caller has read the optional argument in the shape the command gives it.
// Any thread; sets errno as the C library does.
#pragma once

class AlternateFS;

namespace tavo {

// The real fcntl or fcntl64, with the argument as one word.
using RealFcntlFn = int (*)(int fd, int cmd, long arg);

// context: the process's context; the body asks whether it serves.
int FcntlBody(AlternateFS* context, RealFcntlFn real, int fd, int cmd, long arg);

}  // namespace tavo
