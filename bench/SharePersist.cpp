// Records written and read per second by 1, 4 and 16 processes sharing one
// store. Each process opens the store itself, writes its own records (one
// write session each, as owners do), then reads random records of all
// processes. Prints one line per process count; a figure to keep, not a test.
//   bench_SharePersist [folder]   (default: a fresh folder under $TMPDIR or /tmp)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/SharePersist/SharePersist.h"

namespace {

constexpr int kWritesPerProcess = 2000;
constexpr int kReadsPerProcess = 50000;

double Seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

SpKey128 KeyOf(int proc, int i) {
  std::string path = "s3://bench/p" + std::to_string(proc) + "/k" + std::to_string(i);
  return SpKey128Hash(0x100999, path);
}

// One worker: waits for the start byte, runs a phase, reports its end time.
int Worker(const std::string& dir, int proc, int procs, int startFd, int doneFd) {
  int status = DB_NOTSTARTED;
  SharePersist store(dir, &status);
  if (!store.Good()) return 1;
  // 32 zeroed 64-bit words make the 256 bytes that maxRecordSize states, aligned for the record
  // header laid over them.
  std::vector<uint64_t> buf(256 / 8, 0);
  auto* rec = reinterpret_cast<SpRecordBase*>(buf.data());
  rec->objectClass = 0x100999;
  rec->maxRecordSize = 256;
  char c;
  if (read(startFd, &c, 1) != 1) return 2;
  for (int i = 0; i < kWritesPerProcess; ++i) {
    rec->preparePgTransID = store.NextTransID();
    rec->expiry = NowMs() + 600000;
    if (!store.PutBase(rec->preparePgTransID, KeyOf(proc, i), rec)) return 3;
  }
  double t = Seconds();
  // A pipe write this small is atomic, so the times of several workers sharing the pipe never
  // interleave.
  if (write(doneFd, &t, sizeof t) != sizeof t) return 4;
  if (read(startFd, &c, 1) != 1) return 5;
  // Seeding with the process number gives each worker its own sequence, the same on every run.
  std::mt19937 rng(proc);
  long found = 0;
  for (int i = 0; i < kReadsPerProcess; ++i) {
    SpRecordRef r = store.GetRecord(KeyOf(rng() % procs, rng() % kWritesPerProcess));
    found += r.record != nullptr;
  }
  t = Seconds();
  if (write(doneFd, &t, sizeof t) != sizeof t) return 6;
  // A single missed lookup gives exit code 7, which main reports as FAILED for this process count.
  return found == kReadsPerProcess ? 0 : 7;
}

// Elapsed runs from before the first start byte to the latest end time reported, so the slowest
// worker sets it: ends at 1.2 s and 1.5 s give 1.5 s. Comparing times across processes relies on
// the steady clock being shared machine-wide.
bool RunPhase(int procs, const int start[2], const int done[2], double* elapsed) {
  double begin = Seconds();
  for (int i = 0; i < procs; ++i)
    if (write(start[1], "x", 1) != 1) return false;
  double last = begin;
  for (int i = 0; i < procs; ++i) {
    double t;
    if (read(done[0], &t, sizeof t) != sizeof t) return false;
    last = std::max(last, t);
  }
  *elapsed = last - begin;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base;
  if (argc > 1) {
    base = argv[1];
  } else {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavo-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so templ holds the real folder name afterwards.
    if (!mkdtemp(templ.data())) return 1;
    base = templ;
  }
  std::printf("SharePersist benchmark in %s (%d writes and %d reads per process, 256-byte records)\n",
              base.c_str(), kWritesPerProcess, kReadsPerProcess);
  for (int procs : {1, 4, 16}) {
    std::string dir = base + "/p" + std::to_string(procs);
    std::string mk = "mkdir -p -m 700 '" + dir + "'";
    if (std::system(mk.c_str()) != 0) return 1;
    int start[2], done[2];
    if (pipe(start) != 0 || pipe(done) != 0) return 1;
    std::vector<pid_t> pids;
    for (int p = 0; p < procs; ++p) {
      pid_t pid = fork();
      // _exit keeps the child out of the parent's loop and does not flush the stdio buffer it
      // inherited, which would print the heading again when output is redirected.
      if (pid == 0) _exit(Worker(dir, p, procs, start[0], done[1]));
      pids.push_back(pid);
    }
    double writeSec = 0, readSec = 0;
    bool ok = RunPhase(procs, start, done, &writeSec) && RunPhase(procs, start, done, &readSec);
    for (pid_t pid : pids) {
      int st = 0;
      waitpid(pid, &st, 0);
      ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    close(start[0]), close(start[1]), close(done[0]), close(done[1]);
    if (!ok) {
      std::printf("processes %2d: FAILED\n", procs);
      continue;
    }
    // Rates are totals over all workers: 4 processes writing 2000 records each in 0.5 s show 16000
    // per second.
    std::printf("processes %2d: %10.0f records written/s  %12.0f records read/s\n", procs,
                procs * kWritesPerProcess / writeSec, procs * kReadsPerProcess / readSec);
  }
  // A folder named on the command line is kept, with its p1, p4 and p16 stores.
  if (argc <= 1) {
    std::string rm = "rm -rf --one-file-system '" + base + "'";
    (void)!std::system(rm.c_str());
  }
  return 0;
}
