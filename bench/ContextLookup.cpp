// The cost of asking the context about a descriptor that is not ours (the
// question every descriptor interposer asks first), with an empty table
// and with hundreds of routed descriptors open: the bitmap answers either
// way without a lock, so the two figures should match. For comparison, the
// cost for a descriptor above 1023, which is searched under the mutex.
// Then stat of a local path through the stat body, with a cloud-root
// override in force (every path is walked) against none; goal: at most
// 1.1 times the cost without.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "clientfs/FakeHandles.h"
#include "clientfs/MemoryClientFile.h"
#include "common/GlobalOptions.h"
#include "interpose/bodies/attributes/StatBodies.h"
#include "interpose/context/AlternateFS.h"

namespace {

double NanosPerCall(AlternateFS& ctx, int fd, long calls) {
  auto start = std::chrono::steady_clock::now();
  long found = 0;
  for (long i = 0; i < calls; ++i) found += ctx.LookupHandle(fd) != nullptr;
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  if (found) printf("unexpected: descriptor %d is ours\n", fd);
  return ns.count() / calls;
}

double NanosPerStat(AlternateFS& ctx, const char* path, long calls) {
  struct stat st;
  auto start = std::chrono::steady_clock::now();
  long failed = 0;
  for (long i = 0; i < calls; ++i) failed += tavo::XstatBody(&ctx, 1, path, &st) != 0;
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  if (failed) printf("unexpected: stat of %s failed\n", path);
  return ns.count() / calls;
}

// stat of a local path in a context without an override and in one whose
// override maps a folder elsewhere onto the cloud.
void StatWithAndWithoutOverride() {
  const char* path = "/etc/passwd";
  const long calls = 500'000;
  GlobalOptions plain(DefaultGlobalOptions());
  AlternateFS::Config config;
  config.settings = &plain;
  AlternateFS without(config);
  GlobalOptions overridden(DefaultGlobalOptions());
  overridden.cloudRootOverMode = 5;
  overridden.cloudRootOverPath = "/tmp/bench-override-view";
  config.settings = &overridden;
  AlternateFS with(config);
  with.Selector().SetCloudRootOverride("/tmp/bench-override-view", "", "s3://bucket/view", 5);
  double base = NanosPerStat(without, path, calls);
  double over = NanosPerStat(with, path, calls);
  printf("stat %s, no override:          %8.1f ns/call\n", path, base);
  printf("stat %s, override in force:    %8.1f ns/call\n", path, over);
  printf("override / none:                       %8.2f (goal <= 1.10)\n", over / base);
}

}  // namespace

int main() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
  GlobalOptions settings(DefaultGlobalOptions());
  AlternateFS::Config config;
  config.settings = &settings;
  AlternateFS ctx(config);
  const long calls = 20'000'000;
  const int local = 1;  // standard output: a plain local descriptor
  printf("local descriptor, empty table:     %6.2f ns/call\n", NanosPerCall(ctx, local, calls));

  std::vector<std::shared_ptr<HandleClientFile>> handles;
  for (int i = 0; i < 500; ++i) {
    auto file = std::make_unique<MemoryClientFile>("s3://b/k" + std::to_string(i), "x", O_RDONLY);
    auto h = std::make_unique<FakeHandleClientFile>(std::move(file), 1, "s3://b/k", O_RDONLY);
    if (h->fd() < 0) break;
    handles.push_back(ctx.RegisterNewHandle(std::move(h), O_RDONLY, "s3://b/k", true, false));
  }
  printf("local descriptor, %zu routed open:  %6.2f ns/call\n", handles.size(),
         NanosPerCall(ctx, local, calls));
  printf("descriptor 5000 (table search):    %6.2f ns/call\n", NanosPerCall(ctx, 5000, calls / 10));
  StatWithAndWithoutOverride();
  return 0;
}
