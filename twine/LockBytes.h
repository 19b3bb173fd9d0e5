// Lock bytes of a Twine file: open-file-description record locks on the
// first bytes of its shadow (migrated) or its local file (local). They
// conflict with other processes' classic record locks on the same bytes,
// and unlike those they survive the close of another descriptor of the
// file. Two descriptors of one process conflict too, so within a process
// a synchroniser keeps to one descriptor per file and uses its operation
// mutex for exclusion. Any thread; errno as fcntl left it.
#pragma once

#include <sys/types.h>

namespace twine {

// Meaning of the bytes between processes.
inline constexpr off_t kReaderByte = 1;         // the file is open for reading (or local and open)
inline constexpr off_t kSecondWriterByte = 2;   // a further writer
inline constexpr off_t kFirstWriterByte = 3;    // the first writer; the gate of a forced migrate-back
inline constexpr off_t kStatusByte = 4;         // shared by status checks and whole operations
inline constexpr off_t kMigrateBackLast = 5;    // 4-5 exclusive: a migrate-back runs
inline constexpr off_t kDeleteByte = 6;         // the migrated file is being deleted or replaced

// Takes [first, last] shared or exclusive, waiting or not.
[[nodiscard]] bool LockRange(int fd, off_t first, off_t last, bool wait, bool shared);
// Unlocks [first, last]; errno is kept.
void UnlockRange(int fd, off_t first, off_t last);
// Whether another open file description (another process, or another
// descriptor of this one) holds a lock on [first, last]; false when the
// test itself fails. A length of 0 means to the end of the file.
[[nodiscard]] bool LockedElsewhere(int fd, off_t first, off_t length);

}  // namespace twine
