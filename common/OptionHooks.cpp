// The hook table and the option callbacks that forward to it.
#include "common/OptionHooks.h"

#include "common/GlobalOptions.h"
#include "common/RuntimeSettings.h"

OptionHooks& GetOptionHooks() {
  static OptionHooks hooks;
  return hooks;
}

void GlobalOptions::ApplyCloudRootOptions(GlobalOptions& rec) {
  if (auto hook = GetOptionHooks().applyCloudRootOptions) hook(rec);
}

bool OptionEnableTestFS(GlobalOptions&, bool on) {
  if (auto hook = GetOptionHooks().enableTestFileSystems) hook(on);
  return on;
}

bool OptionStatsCommand(GlobalOptions&, const char* text) {
  const OptionHooks& hooks = GetOptionHooks();
  if (hooks.mmapTerm) hooks.mmapTerm(1);
  if (hooks.handleStatsCommand) hooks.handleStatsCommand(text ? text : "");
  return true;
}

bool OptionIdentity(GlobalOptions&, bool on) { return on; }

bool OptionEnableS3(GlobalOptions&, bool on) {
  if (auto hook = GetOptionHooks().enableS3Schemes) hook(on);
  return on;
}

bool OptionEnableGS(GlobalOptions&, bool on) {
  if (auto hook = GetOptionHooks().enableGcsSchemes) hook(on);
  return on;
}

bool OptionEnableAZ(GlobalOptions&, bool on) {
  if (auto hook = GetOptionHooks().enableAzureSchemes) hook(on);
  return on;
}

bool OptionSetRuntimeMap(GlobalOptions&, const std::set<std::string>& names) {
  RuntimeSettings::SetExclWrite(names);
  return true;
}
