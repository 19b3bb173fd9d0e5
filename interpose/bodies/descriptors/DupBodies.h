// Bodies of dup, dup2 and dup3. The kernel makes the duplicate; for a
// descriptor of ours the new number then refers to the very same handle,
// sharing its position and flags as a kernel duplicate does. Null context:
// pass through. Any thread.
#pragma once

class AlternateFS;

namespace tavo {

int DupBody(AlternateFS* c, int fd);
int Dup2Body(AlternateFS* c, int fd, int fd2);
int Dup3Body(AlternateFS* c, int fd, int fd2, int flags);

}  // namespace tavo
