#include "interpose/context/TwineHooks.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "clientfs/RemoteClientFS.h"
#include "common/OptionsText.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/TwineConfiguration.h"
#include "twine/InMemoryClientFile.h"
#include "twine/TTFSSynchronizerManager.h"
#include "twine/TwineClientFS.h"
#include "twine/TwineClientFile.h"

namespace {

void* StartTwine(AlternateFS& context, const TwineConfiguration& record) {
  auto manager = std::make_unique<twine::TTFSSynchronizerManager>();
  manager->Configure(record.firstRoot, record.secondRoot, record.cloudFolder, record.cloud, record.mounted,
                     record.minSize, record.minAge);
  manager->ResolveDirectAccessPath();
  manager->SetOptionsFileProvider(&RenderTwineOptionsFile);
  twine::TTFSSynchronizerManager* m = manager.get();
  context.Selector().SetTwine(std::make_unique<twine::TwineClientFS>(m, record.cloud),
                              [m](const char* path) { return path && m->RootContaining(path) != 0; });
  m->Start();
  return manager.release();
}

// Stops the threads; the manager itself stays, because the router's Twine
// file system still answers the calls of the exit step after this one.
void StopTwine(void* manager) { static_cast<twine::TTFSSynchronizerManager*>(manager)->Stop(); }

bool IsTwineFile(ClientFile* file) {
  return dynamic_cast<twine::TwineClientFile*>(file) || dynamic_cast<twine::InMemoryClientFile*>(file);
}

}  // namespace

int AlternateFS::ServeTwineMigrateRequest(const char* path, const char* name, const void* value, size_t size) {
  auto* manager = static_cast<twine::TTFSSynchronizerManager*>(twineManager_);
  if (!manager || !path || !name || std::strcmp(name, "TAVO:migrate") != 0 || manager->IsRootPath(path) != 1)
    return 1;
  if (!value) {
    errno = EINVAL;
    return -1;
  }
  std::string target(static_cast<const char*>(value), size);
  if (!target.empty() && target.back() == '\0') target.pop_back();
  return manager->ServeMigrateRequest(target, geteuid(), getegid()) ? 0 : -1;
}

bool AlternateFS::NamesMigratedTwineFile(const char* path) {
  auto* manager = static_cast<twine::TTFSSynchronizerManager*>(twineManager_);
  return manager && path && manager->RootContaining(path) != 0 && manager->HasShadow(path);
}

void InstallTwineHooks() {
  ContextHooks& hooks = GetContextHooks();
  hooks.startTwine = &StartTwine;
  hooks.stopTwine = &StopTwine;
  hooks.isTwineFile = &IsTwineFile;
}
