// The upgrade command: converts a store of the earlier layout (a pairing
// as a symbolic link to its credential file, the bucket's settings as
// "user.qk.<bucket>.<setting>" extended attributes of that file, an Azure
// signature as a plain file) into pairing files, through a private
// staging tree "UPG<digits>" in the credentials folder. One thread;
// standard output.
#pragma once

#include <map>
#include <string>

#include "credmgr/Commands.h"

namespace tavo::credmgr {

Outcome UpgradeAction(const CommandContext& context, Options& options);

// Whether the store holds an entry of the earlier layout.
Result<bool> IsOld(const std::string& home);
// Converts one entry into a pairing file at newPath.
Error MigrateBucketEntry(const std::string& oldPath, const std::string& newPath, const std::string& code,
                         const std::string& bucket);
// Removes the "user.qk." attributes of provider code's credential files.
Error Delxattrs(const std::string& home, const std::string& code);

}  // namespace tavo::credmgr
