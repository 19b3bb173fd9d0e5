// Programs under preload reading S3 objects with the interleaved reader
// (TAVO_READER=2) on the S3 test servers, through the fault proxy:
// sha256sum of a 1 GiB object, python3 with four threads each reading its
// quarter front to back, and a server that starts failing for good in the
// middle of a read: the program gets the bytes so far, then EIO, never an
// early end of file. TAVO_WHOLE_PROGRAM_TEST: the servers start once for
// all cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/S3PreloadTest.h"
#include "tests/support/S3Servers.h"
#include "tests/support/S3TestEnvironment.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);

constexpr uint64_t kMiB = 1048576;

// Reads its file in four quarters, one thread each, after a first look at
// offset 0 as programs take; prints each quarter's SHA-256.
constexpr char kQuarters[] = R"(import hashlib, os, sys, threading
fd = os.open(sys.argv[1], os.O_RDONLY)
size = os.fstat(fd).st_size
os.pread(fd, 100, 0)
quarter = size // 4
sums = [None] * 4
def read(q):
    h, at, end = hashlib.sha256(), q * quarter, (q + 1) * quarter
    while at < end:
        block = os.pread(fd, min(1 << 20, end - at), at)
        if not block:
            break
        h.update(block)
        at += len(block)
    sums[q] = h.hexdigest()
threads = [threading.Thread(target=read, args=(q,)) for q in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(" ".join(sums))
)";

// Reads its file front to back in 1 MiB blocks. After the first block it
// makes the file argv[2] and waits for argv[3], so that the test can break
// the server there. Prints what reading ended with, the bytes it got and
// their SHA-256.
constexpr char kUntilFailure[] = R"(import errno, hashlib, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
h, got, end = hashlib.sha256(), 0, "eof"
while True:
    try:
        block = os.read(fd, 1 << 20)
    except OSError as e:
        end = errno.errorcode.get(e.errno, str(e.errno))
        break
    if not block:
        break
    h.update(block)
    got += len(block)
    if got == len(block):
        open(sys.argv[2], "w").close()
        while not os.path.exists(sys.argv[3]):
            time.sleep(0.01)
print(end, got, h.hexdigest())
)";

class InterleavedReadPreload : public S3PreloadTest {
 protected:
  std::string RunReader(const std::string& command, const std::string& environment = "",
                        const std::string& options = "") {
    return RunUnderPreload("TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cacheHome_.path() +
                               "' TAVO_READER=2 " + environment,
                           command, "cachehome=" + cacheHome_.path() + "/ " + options);
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  // A local file of `size` bytes that repeat nowhere (AES-CTR of zeros
  // under a key made of `seed`), copied to the bucket under preload.
  std::string MakeObject(const std::string& key, uint64_t size, int seed) {
    const std::string local = scratch_ / key;
    char keyHex[33];
    snprintf(keyHex, sizeof keyHex, "%032x", seed);
    EXPECT_EQ(RunCommand("head -c " + std::to_string(size) + " /dev/zero | openssl enc -aes-128-ctr -nosalt -K " +
                         keyHex + " -iv 00000000000000000000000000000000 > '" + local + "' && echo ok"),
              "ok\n");
    EXPECT_EQ(RunReader("cp '" + local + "' " + Uri(key) + " && echo ok"), "ok\n");
    return local;
  }
  // The first byte of each ranged GET of key the proxy saw, in order.
  std::vector<uint64_t> RangeStarts(const std::string& key) {
    std::vector<uint64_t> starts;
    for (const auto& r : Requests()) {
      if (r["method"] != "GET" || r["path"] != "/" + bucket_ + "/" + key) continue;
      if (!r["headers"].contains("range")) continue;
      const std::string range = r["headers"]["range"];
      starts.push_back(std::stoull(range.substr(6)));  // "bytes=N-M"
    }
    return starts;
  }

  TempDir scratch_;
};

// 1 GiB on the gateway. moto reads a 64 MiB object: it loads the whole
// object for every ranged GET, so that a read-ahead's parallel GETs of a
// large one take it many minutes.
TEST_P(InterleavedReadPreload, SumOfAGibibyteObjectMatches) {
  const std::string local = MakeObject("gib", (GetParam() == "moto" ? 64 : 1024) * kMiB, 11);
  const std::string sum = RunCommand("sha256sum < '" + local + "'");
  ASSERT_EQ(sum.size(), 68u) << sum;
  unlink(local.c_str());
  EXPECT_EQ(RunReader("sh -c 'sha256sum < " + Uri("gib") + "'"), sum);
}

TEST_P(InterleavedReadPreload, FourPythonThreadsReadTheirQuartersExactly) {
  const std::string local = MakeObject("quarters", 64 * kMiB, 12);
  WriteFileText(scratch_ / "quarters.py", kQuarters);
  const std::string script = "/usr/bin/python3 '" + scratch_ / "quarters.py" + "' ";
  const std::string sums = RunCommand(script + "'" + local + "'");
  proxy_->ClearRequestLog();
  const std::string log = scratch_ / "quarters.log";
  EXPECT_EQ(RunReader(script + Uri("quarters") + " 2>'" + log + "'", "TAVO_LOG=dev"), sums);
  // The readers of the later quarters split off the first one's segment.
  EXPECT_NE(ReadFileText(log).find("] Mitosis: ["), std::string::npos);
  // Every chunk came down once. (The order in which a quarter's ranges
  // reach the server is not its reading order: several are in flight.)
  std::vector<uint64_t> starts = RangeStarts("quarters");
  std::sort(starts.begin(), starts.end());
  std::vector<uint64_t> chunks;
  for (uint64_t at = 0; at < 64 * kMiB; at += 8 * kMiB) chunks.push_back(at);
  EXPECT_EQ(starts, chunks);
}

TEST_P(InterleavedReadPreload, AServerFailingMidwayGivesTheBytesSoFarThenEio) {
  // Two download tokens keep the read-ahead two chunks ahead, so most of
  // the object is still to fetch when the server breaks. A tenth of the
  // usual attempts: each chunk otherwise tries for about a minute.
  const uint64_t size = 96 * kMiB;
  const std::string local = MakeObject("midway", size, 13);
  WriteFileText(scratch_ / "midway.py", kUntilFailure);
  const std::string started = scratch_ / "started", go = scratch_ / "go";
  std::string out;
  std::thread program([&] {
    out = RunReader("/usr/bin/python3 '" + scratch_ / "midway.py" + "' " + Uri("midway") + " '" + started + "' '" +
                        go + "'",
                    "TAVO_DL_TOKENS=2", "retry-multiplier=0.1");
  });
  for (int i = 0; i < 3000 && access(started.c_str(), F_OK) != 0; ++i) usleep(10000);
  proxy_->Inject(R"({"kind":"status","status":500,"method":"GET","count":-1})");
  WriteFileText(go, "");
  program.join();
  proxy_->Clear();
  // "EIO <bytes> <sha256 of them>": the bytes are the object's first ones.
  char end[16] = {}, sum[65] = {};
  unsigned long long got = 0;
  ASSERT_EQ(sscanf(out.c_str(), "%15s %llu %64s", end, &got, sum), 3) << out;
  EXPECT_STREQ(end, "EIO") << out;
  EXPECT_GE(got, kMiB);
  EXPECT_LT(got, size);
  EXPECT_EQ(RunCommand("head -c " + std::to_string(got) + " '" + local + "' | sha256sum | cut -c1-64"),
            std::string(sum) + "\n");
}

TAVO_S3_SERVERS(InterleavedReadPreload);

}  // namespace
}  // namespace tavo::test
