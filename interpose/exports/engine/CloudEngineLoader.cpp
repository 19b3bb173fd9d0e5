// The cloud back ends of preload. Each factory gives the router a
// DeferredCloudClientFS, so a process that never routes a cloud path loads
// nothing for it; the first one that does loads the cloud engine (the
// object beside preload) and makes the real back end there. When the
// engine cannot be loaded, one line on standard error names the object and
// the loader's reason, and every cloud call fails with EIO from then on;
// local calls are untouched. The engine is loaded once per process (a
// forked child inherits it) and never unloaded.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>
#include <limits.h>
#include <link.h>

#include <cstring>
#include <string>

#include "clientfs/CloudBackEnds.h"
#include "clientfs/CloudEngine.h"
#include "clientfs/DeferredCloudClientFS.h"
#include "clientfs/UnbuiltCloudClientFS.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/GlobalContext.h"
#include "libc/RealFunctions.h"
#include "libc/Resolver.h"

// The table of the shared state's functions (generated: SharedServices.S).
extern "C" {
extern const void* const tavo_shared_services[];
extern const uint64_t tavo_shared_service_count;
extern const uint64_t tavo_shared_service_digest;
}

namespace {

// The engine's file: beside preload, in the folder the dynamic loader
// recorded when it loaded preload (absolute even when LD_PRELOAD named
// preload by a relative path and the program has changed folders since).
std::string EnginePath() {
  Dl_info info{};
  struct link_map* self = nullptr;
  char origin[PATH_MAX] = "";
  if (dladdr1(reinterpret_cast<void*>(&EnginePath), &info, reinterpret_cast<void**>(&self),
              RTLD_DL_LINKMAP) &&
      self) {
    if (dlinfo(self, RTLD_DI_ORIGIN, origin) != 0) origin[0] = '\0';
  }
  return origin[0] ? std::string(origin) + "/" + kCloudEngineFile : std::string();
}

// Received change events reach the metadata cache of the back end that
// the context's router chooses; the type check happens here, where the
// router's back-end classes are this object's own.
CommonCacheMetadataMap* EventMetadataMap(const std::string& location, std::string* innerPath) {
  AlternateFS* context = GetAlternateFS();
  if (!context) return nullptr;
  ClientFS* fs = nullptr;
  *innerPath = context->SelectClientFSForEvent(location.c_str(), 1, &fs);
  auto* remote = dynamic_cast<RemoteClientFS*>(fs);
  return remote && !innerPath->empty() ? remote->MetadataMap() : nullptr;
}

// The engine's makers, all null when it could not be loaded.
CloudEngineBackEnds LoadEngine() {
  CloudEngineBackEnds backEnds;
  std::string path = EnginePath();
  std::string reason;
  if (path.empty()) {
    // Never a bare name: the library path could supply another object.
    path = kCloudEngineFile;
    reason = "the folder of preload is unknown";
  } else if (void* engine = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    auto entry = reinterpret_cast<CloudEngineEntry>(dlsym(engine, kCloudEngineEntry));
    CloudEngineHost host;
    host.sharedServices = tavo_shared_services;
    host.sharedServiceCount = tavo_shared_service_count;
    host.sharedServiceDigest = tavo_shared_service_digest;
    host.allocatorMismatch = tavo::real::AllocatorMismatch;
    host.eventMetadataMap = EventMetadataMap;
    if (!entry) {
      reason = dlerror();
    } else if (int error = entry(&host, &backEnds)) {
      reason = std::strerror(error);
      backEnds = CloudEngineBackEnds();
    } else {
      ContextHooks& hooks = GetContextHooks();
      hooks.clearEngineStaticsInChild = backEnds.clearStaticsInChild;
      // No reader exists before the engine: its cache tiers start here,
      // and the context's fork and exit steps take them on from now.
      hooks.createCacheTiers = backEnds.createCacheTiers;
      hooks.destroyCacheTiers = backEnds.destroyCacheTiers;
      hooks.stopPinning = backEnds.stopPinning;
      hooks.flushCacheRecords = backEnds.flushCacheRecords;
      if (hooks.createCacheTiers) hooks.createCacheTiers();
      if (backEnds.stopNotifications) hooks.destroyNotifications = backEnds.stopNotifications;
    }
  } else {
    reason = dlerror();
  }
  if (!reason.empty()) {
    real_fprintf(stderr, "tavo: cannot load the cloud engine %s: %s\n", path.c_str(),
                 reason.c_str());
  }
  return backEnds;
}

const CloudEngineBackEnds& Engine() {
  static const CloudEngineBackEnds backEnds = LoadEngine();
  return backEnds;
}

// The engine's back end for one cloud; null (errno set) when it has none.
template <CloudEngineMaker CloudEngineBackEnds::*Maker>
std::unique_ptr<RemoteClientFS> MakeInEngine() {
  CloudEngineMaker make = Engine().*Maker;
  if (!make) {
    errno = EIO;
    return nullptr;
  }
  int error = EIO;
  std::unique_ptr<RemoteClientFS> fs(make(&error));
  if (!fs) errno = error;
  return fs;
}

// The cache-checking test back end's metadata cache, made in the engine
// the first time that back end asks for it.
TestCacheView* MakeTestCacheInEngine(SharePersist* store) {
  TestCacheMaker make = Engine().makeTestCache;
  if (!make) {
    errno = EIO;
    return nullptr;
  }
  int error = EIO;
  TestCacheView* cache = make(store, &error);
  if (!cache) errno = error;
  return cache;
}

// Installing the factory loads nothing: the engine comes with the first
// cache the back end asks for.
[[gnu::constructor]] void InstallEngineTestCache() { SetTestCacheFactory(MakeTestCacheInEngine); }

// Whether the notification configuration file names watchers. Preload has
// no JSON parser: the key's presence is enough, the engine reads the file
// properly (a false yes only loads the engine early).
bool ConfigNamesWatchers() {
  const std::string path = GetNotificationConfig();
  if (path.empty()) return false;
  int fd = real_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while (text.size() < (1u << 20) && (n = real_read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  (void)real_close(fd);
  return text.find("\"watchers\"") != std::string::npos;
}

// A process told to watch folders receives from start-up on, before it
// touches a cloud path: the engine, which holds the watchers, loads now.
void LoadEngineForWatchers() {
  if (ConfigNamesWatchers()) (void)Engine();
}

// Before the context is built (priority 210), which calls it at its end.
__attribute__((constructor(206))) void InstallNotificationConfigLoader() {
  GetContextHooks().loadNotificationConfig = LoadEngineForWatchers;
}

template <CloudEngineMaker CloudEngineBackEnds::*Maker>
std::unique_ptr<RemoteClientFS> MakeDeferred(Cloud cloud) {
  return std::make_unique<DeferredCloudClientFS>(MakeUnbuiltCloudClientFS(cloud, EIO),
                                                 MakeInEngine<Maker>);
}

}  // namespace

std::unique_ptr<RemoteClientFS> MakeS3ClientFS() {
  return MakeDeferred<&CloudEngineBackEnds::makeS3>(Cloud::kS3);
}
std::unique_ptr<RemoteClientFS> MakeGSClientFS() {
  return MakeDeferred<&CloudEngineBackEnds::makeGS>(Cloud::kGS);
}
std::unique_ptr<RemoteClientFS> MakeAZClientFS() {
  return MakeDeferred<&CloudEngineBackEnds::makeAZ>(Cloud::kAZ);
}
