// The system calls a traced static program stops at, and the kind of
// handler that serves each. The default registration binds its handlers
// to these rows, and the spawn helper, a static program with no
// dispatcher, builds its filter from the same numbers: the two can never
// disagree on what the tracer is asked to see.
#pragma once

#include <span>
#include <vector>

// Which handler object serves a call. One object per (class, argument,
// link setting): once it has redirected a path, every call it serves goes
// through the mount.
enum class CallKind {
  kDlang,      // munmap, futex: stop only
  kOpen,       // open(path 1, flags 2)
  kOpenAt,     // openat(dir 1, path 2, flags 3)
  kOpenAt2,    // openat2(dir 1, path 2, open_how 3)
  kFollow1,    // path 1, links followed
  kOwn1,       // path 1, the link itself
  kFollow2,    // path 2 (symlink's new name, inotify)
  kChdir,
  kFchdir,
  kRename,     // two paths
  kSetpgid,
  kAt,         // dir 1, path 2, links followed
  kAtOwn,      // dir 1, path 2, the link itself
  kAtFlags3,   // statx: AT_SYMLINK_NOFOLLOW at argument 3
  kAtFlags4,   // newfstatat, utimensat, faccessat2, fchmodat2: at argument 4
  kAtFlags5,   // fchownat, execveat: at argument 5
  kSymlinkAt,  // target 1, dir 2, path 3
  kRenameAt,   // renameat, renameat2
  kLinkAt,
  kKinds
};

struct CallRow {
  int number;
  CallKind kind;
};

// The rows in registration order; the dlang rows (munmap and futex,
// stops only) first, and only with that bit.
[[nodiscard]] std::span<const CallRow> DefaultCallRows(bool dlang);

// The numbers of DefaultCallRows, in the same order.
[[nodiscard]] std::vector<int> DefaultSysCallNumbers(bool dlang);
