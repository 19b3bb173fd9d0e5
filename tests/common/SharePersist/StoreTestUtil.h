// Helpers of the shared-store tests: plain records of a chosen class and
// size, a store on a fresh temporary folder, and a forked child whose exit
// status is the test's verdict.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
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

inline constexpr int kRecords = 3000;
// Bytes at the start of the data file that the records surely fill (the
// file itself spans the whole map).
inline constexpr off_t kUsedBytes = kRecords * 200;

// A store with kRecords records in dir, closed again.
inline void FillStore(const std::string& dir) {
  int status = DB_NOTSTARTED;
  {
    SharePersist store(dir, &status);
    WriteSession w = store.BeginWriteSession(1, "fill");
    for (int i = 0; i < kRecords; ++i) {
      auto rec = MakeRecord(0x100999, 200, static_cast<uint8_t>(i), NowMs() + 600000);
      (void)w.Put(Key("s3://b/" + std::to_string(i)), Rec(rec));
    }
  }
}

// A store with records whose middle third is overwritten with bytes of seed.
inline void DamagedStore(const std::string& dir, unsigned seed) {
  FillStore(dir);
  int fd = open((dir + "/mdbx.dat").c_str(), O_RDWR);
  if (fd < 0) return;
  std::vector<unsigned char> garbage(static_cast<size_t>(kUsedBytes / 3));
  std::mt19937 random(seed);
  for (auto& byte : garbage) byte = static_cast<unsigned char>(random());
  (void)!pwrite(fd, garbage.data(), garbage.size(), kUsedBytes / 3);  // a short write shows as an undamaged store
  close(fd);
}

}  // namespace sptest
