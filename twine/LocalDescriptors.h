// Closing Tavo's own descriptors of a local Twine file without dropping a
// program's record locks. Classic fcntl record locks belong to the
// process, and the kernel drops all of them on a file when the process
// closes any descriptor of that file, one of Tavo's included. So a
// descriptor that Tavo opened for its own work waits, held back, while a
// lock is held on its file and another descriptor of this process names
// the file; it goes at a later close, once that descriptor is gone.
// Any thread; real_ calls only; errno is kept.
#pragma once

namespace twine {

// Closes fd, a descriptor of a local file opened by Tavo for itself. When
// ownDescription is set, nothing else uses its open file description, so
// the open-file-description locks taken through it end at once even when
// the descriptor is held back.
void CloseLocalDescriptor(int fd, bool ownDescription = true);
// Closes the held-back descriptors whose file no other descriptor of this
// process names any more (or that no lock is held on now).
void CloseHeldBackDescriptors();
// In a fork child, first thing: the list's mutex may have been held by a
// parent thread the child lacks, and the child's Twine start closes
// descriptors through it. Rebuilt in place; the list itself is kept.
void ResetLocalDescriptorsInChild();

}  // namespace twine
