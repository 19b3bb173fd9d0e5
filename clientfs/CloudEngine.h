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
#include <mutex>

#include "clientfs/RemoteClientFS.h"

inline constexpr char kCloudEngineFile[] = "tavo-engine.so";
inline constexpr char kCloudEngineEntry[] = "tavo_engine_open";
inline constexpr uint32_t kCloudEngineVersion = 1;

// What exists once per process and lives in preload.
struct CloudEngineHost {
  uint32_t version = kCloudEngineVersion;
  uint32_t size = sizeof(CloudEngineHost);
  // The process-wide cloud mutex (cloud/client/CloudGlobalMutex.h), which
  // the router holds across fork.
  std::mutex* (*cloudGlobalMutex)() = nullptr;
  // The environment as the program sees it (common/EnvMap.h's GetEnv).
  const char* (*getEnv)(const char* name) = nullptr;
  // The process's log (common/CloudLog.h): whether a level is written, and
  // one formatted message at a level.
  bool (*logEnabled)(int level) = nullptr;
  void (*logText)(int level, const char* text) = nullptr;
};

// A new back end owned by the caller, or null with *error set.
using CloudEngineMaker = RemoteClientFS* (*)(int* error);

// What the engine hands back: one maker per cloud.
struct CloudEngineBackEnds {
  uint32_t version = kCloudEngineVersion;
  uint32_t size = sizeof(CloudEngineBackEnds);
  CloudEngineMaker makeS3 = nullptr;
  CloudEngineMaker makeGS = nullptr;
  CloudEngineMaker makeAZ = nullptr;
};

// The entry's type: 0, or an errno (EPROTO when the host's version is not
// the engine's).
extern "C" {
typedef int (*CloudEngineEntry)(const CloudEngineHost* host, CloudEngineBackEnds* out);
}
