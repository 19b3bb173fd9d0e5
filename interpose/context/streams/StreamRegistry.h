// StreamRegistry: the stdio streams that the stream open interposers
// created, each with one flag: true when the stream stands on one of the
// context's handles, false for an ordinary stream that the C library opened
// through them. fflush(NULL), fcloseall and the fcntl back end reach every
// stream through it. Streams obtained elsewhere (the standard streams,
// tmpfile, popen, memory streams) are never added.
// Thread-safe: one mutex. It may be held while the descriptor table's mutex
// is taken, never the reverse. Allocates (map nodes) under the mutex.
#pragma once

#include <stdio.h>

#include <functional>
#include <map>
#include <mutex>

class StreamRegistry {
 public:
  using Entries = std::map<FILE*, bool>;

  // Adds the stream; one already present keeps its flag. Null is ignored.
  void RegisterStream(FILE* stream, bool onHandle);
  void UnregisterStream(FILE* stream);
  // For a caller that holds Mutex().
  void UnregisterStreamHeld(FILE* stream);
  // A copy of every entry, in address order.
  [[nodiscard]] Entries SnapshotStreamRegistry();
  [[nodiscard]] Entries SnapshotStreamRegistryHeld() const { return entries_; }
  [[nodiscard]] std::mutex& Mutex() { return mutex_; }

  // fflush(NULL): under the mutex, `flush` of every ordinary stream, the
  // results or'ed together, then or'ed with `flushStdout` (which decides
  // itself whether standard output is ordinary). Streams on handles hold
  // no buffered bytes and are left alone.
  [[nodiscard]] int FlushOrdinaryStreams(const std::function<int(FILE*)>& flush,
                                         const std::function<int()>& flushStdout);

  // fcloseall: every entry is removed in address order; each stream on a
  // handle is passed to `close` with the mutex released, since closing
  // unregisters again. Ordinary streams are left to the C library's
  // fcloseall, which the caller runs afterwards.
  void CloseHandleStreams(const std::function<void(FILE*)>& close);

 private:
  std::mutex mutex_;
  Entries entries_;  // guarded by mutex_
};
