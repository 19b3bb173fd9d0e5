// The commands that change the store one entry at a time: pair (a bucket
// with an imported credential file, or for public access), unpair, purge
// (a credential file with all its pairings) and setposix (a paired
// bucket's POSIX mode marks in the cloud). Each runs on the command's
// thread and prints to standard output.
#pragma once

#include <string>

#include "credmgr/Commands.h"

namespace tavo::credmgr {

Outcome PairAction(const CommandContext& context, Options& options);
Outcome UnpairAction(const CommandContext& context, Options& options);
Outcome PurgeAction(const CommandContext& context, Options& options);
Outcome SetPosixAction(const CommandContext& context, Options& options);

// Public S3 buckets are checked on Amazon S3 itself; a test points the
// check at a loopback server instead ("" is Amazon S3).
void SetPublicS3EndpointForTesting(const std::string& endpoint);

}  // namespace tavo::credmgr
