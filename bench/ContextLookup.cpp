// The cost of asking the context about a descriptor that is not ours (the
// question every descriptor interposer asks first), with an empty table
// and with hundreds of routed descriptors open: the bitmap answers either
// way without a lock, so the two figures should match. For comparison, the
// cost for a descriptor above 1023, which is searched under the mutex.
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "clientfs/FakeHandles.h"
#include "clientfs/MemoryClientFile.h"
#include "common/GlobalOptions.h"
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
  return 0;
}
