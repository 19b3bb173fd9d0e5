// The import command: examines a credential file, stores a private copy
// of it in the credential store, detects the buckets its credentials
// reach and pairs every one of them. Also the examination itself, which
// decides the provider from the file's content. Runs on the command's
// thread; prints its progress and summary on standard output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "credmgr/Cloud.h"
#include "credmgr/Commands.h"

namespace tavo::credmgr {

// The provider client for the file at path, or a failure text. A client may
// come with the failure "Failed to find server at endpoint: …".
struct Examined {
  std::unique_ptr<Cloud> client;
  Error error;
};
Examined ExamineCredfile(const std::string& path);

std::string BuildImportedBucketsJSON(const std::vector<std::string>& names, const std::vector<BucketInfo>& buckets);

Outcome ImportAction(const CommandContext& context, Options& options);
// Merges the command's -f and -b into the global switches.
Outcome ApplyLocalOptions(Options& options);

}  // namespace tavo::credmgr
