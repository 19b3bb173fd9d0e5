// The option layer's only ways out: callbacks into the interposition context,
// the memory-map engine and the crash reporter, and the runtime setters of
// the layers that keep their own copy of a setting. Each entry is null until
// its owner installs it (once, at start-up, before options are applied); a
// null entry makes the call do nothing. The table is process-wide and has no
// lock: install before use, never while another thread applies options.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/RetryExponential.h"

struct GlobalOptions;

struct OptionHooks {
  // Interposition context.
  void (*applyCloudRootOptions)(GlobalOptions& rec) = nullptr;
  void (*enableTestFileSystems)(bool on) = nullptr;
  void (*enableS3Schemes)(bool on) = nullptr;
  void (*enableGcsSchemes)(bool on) = nullptr;
  void (*enableAzureSchemes)(bool on) = nullptr;
  void (*handleStatsCommand)(const char* text) = nullptr;
  // text: null resets the working-directory override, "" derives it again
  // from the real working directory, anything else becomes the directory.
  void (*applyInheritedCwd)(const char* text) = nullptr;
  // Memory-map engine shutdown (mode 1 when interception is switched off).
  void (*mmapTerm)(int mode) = nullptr;
  // Crash reporter; called at most once per process.
  void (*installCrashReporter)() = nullptr;

  // Runtime setters of the remote file-system layer. The folder list is
  // passed by reference for the call only: the receiver keeps its own copy.
  void (*setExpiryBasePeriod)(int64_t ms) = nullptr;
  void (*setCacheFolderList)(const std::string& folders) = nullptr;
  void (*setCollectionLimits)(int32_t steps, int32_t keys) = nullptr;
  void (*setRetryFactor)(float factor) = SetRetryFactor;
};

[[nodiscard]] OptionHooks& GetOptionHooks();

// The option callbacks of the parser, called only for a record that is not
// detached. Each forwards to its hook and returns the answer the parser
// stores (the value, or true).
bool OptionEnableTestFS(GlobalOptions& rec, bool on);
bool OptionStatsCommand(GlobalOptions& rec, const char* text);
bool OptionIdentity(GlobalOptions& rec, bool on);
bool OptionEnableS3(GlobalOptions& rec, bool on);
bool OptionEnableGS(GlobalOptions& rec, bool on);
bool OptionEnableAZ(GlobalOptions& rec, bool on);
// Replaces the runtime settings' exclusive-write set.
bool OptionSetRuntimeMap(GlobalOptions& rec, const std::set<std::string>& names);
