// The engine's side of the shared state. The engine is linked without the
// objects that hold preload's once-per-process state; in their place it has
// a stub for each of their functions (generated: EngineImports.S) that jumps
// through a table. The entry fills the table with preload's addresses, so a
// call to the log, the environment map, the store or the options from the
// engine runs preload's code on preload's instance. The engine's
// constructors run inside dlopen, before the entry: they must not call any
// of these (a stub reached before the entry says so and stops the process).
#include "engine/EngineHost.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libc/Resolver.h"

extern "C" {
extern const void* tavo_engine_imports[];
extern const uint64_t tavo_engine_import_count;
extern const uint64_t tavo_engine_import_digest;
void tavo_engine_import_unset();
}

namespace {
constinit CloudEngineHost host{};
}  // namespace

extern "C" __attribute__((used, visibility("hidden"))) void tavo_engine_import_unset() {
  static constexpr char kMessage[] =
      "tavo: the cloud engine called a shared service before it was opened\n";
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  abort();
}

int SetEngineHost(const CloudEngineHost& shared) {
  if (!shared.sharedServices || shared.sharedServiceCount != tavo_engine_import_count ||
      shared.sharedServiceDigest != tavo_engine_import_digest) {
    return EPROTO;
  }
  std::memcpy(tavo_engine_imports, shared.sharedServices,
              tavo_engine_import_count * sizeof(void*));
  host = shared;
  tavo::real::AllocatorMismatch = shared.allocatorMismatch;
  return 0;
}

const CloudEngineHost& EngineHost() { return host; }
