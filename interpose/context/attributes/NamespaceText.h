// Text and decision helpers of the namespace back ends: the hidden name a
// rename gives an open target, the answer of the link emulation for each
// `hardlink` mode, and the mode a mkdir on a cloud path creates. Pure
// functions (CloudMkdirMode reads the process's file-creation mask without
// changing it); safe on any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/ProcessUmask.h"

[[nodiscard]] inline bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The directory of `target` + "/." + its last component + the decimal
// nanoseconds: /tavo/s3/b/d/f at 123456789 ns gives /tavo/s3/b/d/.f123456789.
[[nodiscard]] std::string RenameTempName(const std::string& target, long nanoseconds);

// What the link emulation does when the file systems cannot link: an errno
// to fail with, or 0 to copy the file.
enum class LinkSide { kLocal, kCloud };
[[nodiscard]] int LinkEmulationError(int hardlinkMode, LinkSide from, LinkSide to,
                                     bool sameFileSystem);

// The mode a directory gets in the cloud: the permission bits less the
// file-creation mask (the kernel does this for local directories).
[[nodiscard]] inline mode_t CloudMkdirMode(mode_t mode) { return mode & 0777 & ~CurrentUmask(); }
