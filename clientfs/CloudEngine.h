// The boundary between preload and the cloud engine, tavo-engine.so, which
// preload loads with dlopen beside itself the first time a cloud back end
// is needed. The engine exports one C function (kCloudEngineEntry); preload
// calls it once with the process-wide services the engine must share with
// it and gets the engine's back-end makers back. Both objects are built
// from these headers by the same compiler, so a back end is called through
// its virtual interface; no C++ exception crosses (the entry and the makers
// answer with an errno). Memory crosses freely: both objects allocate from
// the C library's internal heap. The structs grow only at their end; a
// change of meaning raises kCloudEngineVersion.
#pragma once

#include <cstdint>
#include <string>

#include "clientfs/RemoteClientFS.h"
#include "clientfs/TestLocalClientFS.h"

inline constexpr char kCloudEngineFile[] = "tavo-engine.so";
inline constexpr char kCloudEngineEntry[] = "tavo_engine_open";
inline constexpr uint32_t kCloudEngineVersion = 2;

// What exists once per process and lives in preload: the functions of the
// shared state (the store, the log, the environment map, the options, the
// write cache, the cloud mutex; cmake/TavoSources.cmake lists them), in the
// order of the build's generated table. The engine's calls to them jump
// through its copy of this table, so both objects work on one instance.
struct CloudEngineHost {
  uint32_t version = kCloudEngineVersion;
  uint32_t size = sizeof(CloudEngineHost);
  const void* const* sharedServices = nullptr;
  uint64_t sharedServiceCount = 0;
  // Names the table's layout; an engine of another build answers EPROTO.
  uint64_t sharedServiceDigest = 0;
  // Preload's verdict on the process's allocator (AllocatorMismatch). The
  // engine cannot make its own: the calloc it finds first is preload's.
  int32_t allocatorMismatch = 0;
  // The metadata map of the cloud back end that the context's router
  // chooses for a location, and the location's inner path there; null
  // when none. Received change events are applied through it (the engine
  // cannot ask the router's back ends for their type).
  CommonCacheMetadataMap* (*eventMetadataMap)(const std::string& location, std::string* innerPath) = nullptr;
};

// A new back end owned by the caller, or null with *error set.
using CloudEngineMaker = RemoteClientFS* (*)(int* error);

// The metadata cache of the cache-checking test back end over the
// process's store, or null with *error set.
using TestCacheMaker = TestCacheView* (*)(SharePersist* store, int* error);

// What the engine hands back: one maker per cloud, and the test back end's
// metadata cache (the cache lives in the engine).
struct CloudEngineBackEnds {
  uint32_t version = kCloudEngineVersion;
  uint32_t size = sizeof(CloudEngineBackEnds);
  CloudEngineMaker makeS3 = nullptr;
  CloudEngineMaker makeGS = nullptr;
  CloudEngineMaker makeAZ = nullptr;
  TestCacheMaker makeTestCache = nullptr;
  // The first step of a fork child for the engine's function-local statics
  // (its own copy of the fork-safe guards): a static that a vanished thread
  // was initialising must not be waited for. Its fork handlers come after
  // the interposition context's, whose child handler already calls into
  // the engine, so the context calls this first.
  void (*clearStaticsInChild)() = nullptr;
  // The cache tiers below the readers (the disk cache's manager and
  // record queue) live in the engine: made once it is loaded and again in
  // a fork child, destroyed at exit.
  void (*createCacheTiers)() = nullptr;
  void (*destroyCacheTiers)() = nullptr;
  // The first exit step, while the file systems and the metadata store
  // still work: the pinning engine stops its background work.
  void (*stopPinning)() = nullptr;
  // Before an exec: the disk cache writes the records it still holds.
  void (*flushCacheRecords)() = nullptr;
  // The context's exit step, once the uploads have finished: the change
  // notifications send what they still hold, then stop. Null when they are
  // off.
  void (*stopNotifications)() = nullptr;
};

// The entry's type: 0, or an errno (EPROTO when the host's version is not
// the engine's).
extern "C" {
typedef int (*CloudEngineEntry)(const CloudEngineHost* host, CloudEngineBackEnds* out);
}
