// The commands that show the store: list (credential files and pairings,
// as text or JSON), info (one pairing) and billing (the requester-pays
// pairings), which read the store only; and the hidden detectfeatures,
// which probes an S3-compatible store and records what it lacks in the
// stored credential file. Standard output; the probes run on threads of
// their own, the rest on the command's thread.
#pragma once

#include <string>
#include <vector>

#include "credmgr/Commands.h"

namespace tavo::credmgr {

Outcome ListAction(const CommandContext& context, Options& options);
Outcome InfoAction(const CommandContext& context, Options& options);
Outcome BillingAction(const CommandContext& context, Options& options);
Outcome DetectFeaturesAction(const CommandContext& context, Options& options);

// The lines of a credential file (trimmed, blank ones dropped) with the
// capability lines merged in: a line replaces the kept lines of its key
// ("key=value" or a bare word) and is added when the key is new.
std::vector<std::string> MergeCapLines(const std::string& fileText, const std::string& caps);

}  // namespace tavo::credmgr
