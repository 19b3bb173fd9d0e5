#include "interpose/context/GlobalContext.h"

#include <stdlib.h>

#include <atomic>
#include <new>

#include "clientfs/RemoteRuntimeSetters.h"
#include "common/OptionHooks.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/mmap/CloudMmap.h"
#include "libc/LibcInternals.h"

namespace {

alignas(AlternateFS) unsigned char g_storage[sizeof(AlternateFS)];
// The context from the start of its construction (the option callbacks of
// the constructor's own settings load need it) to its destruction.
std::atomic<AlternateFS*> g_context{nullptr};
std::atomic<int> g_instances{0};
std::atomic<bool> g_started{false};

AlternateFS* Storage() { return reinterpret_cast<AlternateFS*>(g_storage); }

void DestroyGlobal(void*) {
  global_context::serving.store(nullptr, std::memory_order_release);
  AlternateFS* context = g_context.exchange(nullptr);
  if (context) context->~AlternateFS();
}

void ExitTrampoline(int /*status*/, void* arg) {
  static_cast<AlternateFS*>(arg)->ShutdownAtExit();
}

void InstallOptionHooks() {
  OptionHooks& h = GetOptionHooks();
  h.enableTestFileSystems = [](bool on) {
    if (AlternateFS* c = g_context.load()) (void)c->EnableTestFileSystems(on);
  };
  h.enableS3Schemes = [](bool on) {
    if (AlternateFS* c = g_context.load()) c->EnableS3Schemes(on);
  };
  h.enableGcsSchemes = [](bool on) {
    if (AlternateFS* c = g_context.load()) c->EnableGcsSchemes(on);
  };
  h.enableAzureSchemes = [](bool on) {
    if (AlternateFS* c = g_context.load()) c->EnableAzureSchemes(on);
  };
  h.handleStatsCommand = [](const char* text) {
    if (AlternateFS* c = g_context.load()) c->HandleStatsCommand(text);
  };
  // __TAVO_PWD__: the virtual working directory a parent passed on.
  h.applyInheritedCwd = [](const char* text) {
    if (AlternateFS* c = g_context.load()) (void)c->ApplyInheritedCwd(text);
  };
  h.applyCloudRootOptions = [](GlobalOptions& rec) {
    if (AlternateFS* c = g_context.load()) c->ApplyCloudRootOptions(rec);
  };
  // Interception switched off while the program runs.
  h.mmapTerm = [](int mode) { tavo::mmap_term(mode); };
  // Option pushes of the store's expiry, folder list and collection limits.
  InstallRemoteRuntimeSetters();
}

}  // namespace

std::atomic<AlternateFS*> global_context::serving{nullptr};

int AlternateFSInstanceCount() { return g_instances.load(); }
void CountAlternateFSInstance() { g_instances.fetch_add(1); }

void ConstructGlobalAlternateFS() {
  if (g_started.exchange(true)) return;
  InstallOptionHooks();
  // Registered before the constructor registers the exit step with on_exit:
  // the exit registry runs in reverse order, so the exit step runs first
  // and the destructor last.
  __cxa_atexit(DestroyGlobal, nullptr, &__dso_handle);
  g_context = Storage();
  AlternateFS::Config config;
  config.processWide = true;
  // The "test" option may switch the test back ends on in preload.
  config.allowTestFileSystems = true;
  new (g_storage) AlternateFS(config);
  global_context::serving.store(Storage(), std::memory_order_release);
}

void RunAlternateFSExitStep() {
  if (AlternateFS* c = GetAlternateFS()) c->ShutdownAtExit();
}

void RegisterExitStep(AlternateFS* context) { on_exit(ExitTrampoline, context); }
