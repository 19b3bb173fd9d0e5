// Helpers of the shared-store tests: plain records of a chosen class and
// size, a store on a fresh temporary folder, and a forked child whose exit
// status is the test's verdict.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "tests/support/TestEnv.h"

namespace sptest {

// A record of `size` bytes (header included), payload filled with `fill`.
inline std::vector<uint64_t> MakeRecord(uint32_t cls, uint32_t size, uint8_t fill, uint64_t expiry) {
  std::vector<uint64_t> buf((size + 7) / 8, 0);
  auto* r = reinterpret_cast<SpRecordBase*>(buf.data());
  r->objectClass = cls;
  r->maxRecordSize = size;
  r->preparePgTransID = 1;
  r->expiry = expiry;
  std::memset(reinterpret_cast<char*>(buf.data()) + sizeof(SpRecordBase), fill, size - sizeof(SpRecordBase));
  return buf;
}
inline const SpRecordBase* Rec(const std::vector<uint64_t>& buf) {
  return reinterpret_cast<const SpRecordBase*>(buf.data());
}
inline uint8_t Fill(const SpRecordBase* r) { return reinterpret_cast<const uint8_t*>(r)[sizeof(SpRecordBase)]; }

inline SpKey128 Key(const std::string& path, uint32_t cls = 0x100999) { return SpKey128Hash(cls, path); }

struct TestStore {
  tavo::test::TempDir dir;
  int status = DB_NOTSTARTED;
  std::unique_ptr<SharePersist> store{new SharePersist(dir.path(), &status)};
  SharePersist* operator->() { return store.get(); }
};

// Runs body in a forked child; returns the child's exit status (body's
// result, or 100 when it threw).
inline int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A one-byte pipe signal between parent and child.
struct Signal {
  int fds[2];
  Signal() {
    if (pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~Signal() {
    close(fds[0]);
    close(fds[1]);
  }
  void Send() { (void)!write(fds[1], "x", 1); }
  bool Wait() {
    char c;
    return read(fds[0], &c, 1) == 1;
  }
};

}  // namespace sptest
