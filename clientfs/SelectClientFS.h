// SelectClientFS: the path router. For a path as the interposition context
// sees it, it picks the ClientFS back end that serves it and the back end's
// inner path: cloud URIs ("s3://b/k" and relaxed forms, by match level), the
// virtual root ("/tavo/s3/b/k", when root paths are on), mapped folders,
// the Twine folder, and the local file system for everything else. It owns
// its back ends and forwards fork and shut-down hooks to them.
// Lookups take no lock: the table and names change only at start-up, on
// option changes, on test-back-end switches and in a forked child.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clientfs/ClientFS.h"

class RemoteClientFS;

// URI match levels (the uriMode setting).
enum UriLevel : int {
  kUriOff = 0,     // no URI forms
  kUriStrict = 1,  // "s3://b/k", "s3:/", "s3:"
  kUriRoot = 2,    // also "/s3://b", "s3:/b/k"
  kUriPwd = 3,     // also "s3:/b" written after the working directory (the default)
  kUriAny = 4,     // also "s3:/b" anywhere in the path
};

// Walk flag word.
enum WalkFlags : int {
  kWalkFollowSymlink = 0x01,   // follow a symbolic link in the final component
  kWalkFollowHardLink = 0x02,  // follow an emulated hard link in the final component
  kWalkClassify = 0x10,        // stop as soon as the path is known to be routed
};

// Result flags of Walk.
enum WalkResult : int {
  kWalkMissing = 0x01,      // the final component does not exist
  kWalkSymlink = 0x20,      // the final component was a symbolic link examined for following
  kWalkHardLink = 0x40,     // the final component was an emulated hard link
  kWalkDotted = 0x100,      // a final "." or ".." was resolved away
  kWalkSlash = 0x200,       // the path ended with "/"
  kWalkStopped = 0x400,     // stopped early at a routed prefix (virtual root, mapped folder)
  kWalkMappedFolder = 0x2000,
  kWalkMappedOther = 0x4000,
};

struct Selection {
  ClientFS* fs = nullptr;
  const char* rest = nullptr;  // points into the caller's string
};

class SelectClientFS {
 public:
  virtual ~SelectClientFS() = default;

  // Never fails: an unmatched path gives (local back end, path).
  [[nodiscard]] virtual Selection Select(const char* path, int level, bool rootPaths) = 0;
  // "scheme://bucket" + the normalised rest ("/" when nothing follows) for
  // a cloud path, the normalised path ("/" for "") otherwise.
  [[nodiscard]] virtual std::string ResolveBucketRoot(const char* path, int level,
                                                      bool rootPaths) = 0;
  // The canonical path, following links component by component through
  // the back end that serves each one (see PathWalk.h). "" with errno on
  // failure. *fs (when given) gets the back end of the result; *resultFlags
  // (when given) the WalkResult bits.
  [[nodiscard]] virtual std::string Walk(const char* path, int flags, int level, bool rootPaths,
                                         ClientFS** fs, int* resultFlags) = 0;
  // Enabled schemes in table order (by name length, then bytes).
  [[nodiscard]] virtual std::vector<std::pair<RemoteClientFS*, std::string_view>>
  ListEnabledSchemes() = 0;
  [[nodiscard]] virtual ClientFS* GetLocalClientFS() = 0;
  [[nodiscard]] virtual bool IsRootEnabled() = 0;

  // Fork: prepare before, then child or parent after. Between them the
  // process-wide cloud mutex is held.
  virtual void ForkPrepare() = 0;
  virtual void ForkChild() = 0;
  virtual void ForkParent() = 0;
  virtual void ShutdownAll(bool destroy) = 0;
  virtual void AttachAll() = 0;
  // SetOpaque on every back end; the last non-null previous value, or null.
  virtual void* SetOpaqueOnAll(void* value) = 0;
};
