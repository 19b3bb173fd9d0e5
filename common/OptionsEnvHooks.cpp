#include "common/OptionsEnvHooks.h"

#include "common/EnvHooks.h"
#include "common/GlobalOptions.h"
#include "common/OptionsEnv.h"

namespace {

GlobalOptions& Primary() { return GetGlobalOptions().primary; }

std::string ApplyText(const char* text) {
  return GlobalOptions::ApplyOptionsText(Primary(), text, true, true, " ");
}

void Changed(const char* name, const char* value) {
  // A removed debug variable must clear what it had set, not be ignored.
  if (value)
    GlobalOptions::OnEnvChanged(Primary(), false, name, value);
  else
    GlobalOptions::OnEnvRemoved(Primary(), name);
}

void Reload(const char* name) { GlobalOptions::ReloadFromEnvironment(Primary(), name); }

int PassThrough() { return PrimaryPassThrough(); }

const EnvHooks kHooks{ApplyText, IsDebugEnvName, Changed, Reload, PassThrough};

}  // namespace

void InstallOptionsEnvHooks() { SetEnvHooks(&kHooks); }
