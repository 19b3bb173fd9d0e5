// Cloud descriptors and a cloud working directory handed to a traced
// static program: such a program cannot adopt the exported records, so
// before the exec each cloud descriptor is replaced by one opened through
// the pass-through mount at the same number, mode and offset (writers at
// the end, as adoption puts them), and the program starts in the mount's
// copy of the directory. The launching process collects and takes the
// mount (Collect); the process that execs applies it (Apply, single
// threaded, between fork and exec); a mirror lets the mount go before it
// ends (Release). Without a mount each descriptor stays a placeholder,
// with a warning.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

class AlternateFS;
class FuseMountLifetime;

// Collects this process's cloud descriptors and cloud directory; when
// there are any, takes the mount. Call before the descriptors are
// exported for the exec.
void CollectInheritedForStatic(AlternateFS* context);
// In the process about to exec the static program.
void ApplyInheritedForStatic();
void ReleaseInheritedMount();

// The same for a spawned static program, which is not this process's
// fork: the mount's files are opened here (close-on-exec), to be copied
// onto the program's numbers by the spawn's first file actions, before the
// caller's own, which may copy those numbers on. Call it after the spawn's
// cloud descriptors have lost their close-on-exec marks for the export,
// and before the export.
struct InheritedForSpawn {
  std::vector<std::pair<int, int>> copies;  // {our descriptor, the program's number}
  std::string cwd;                          // the mount's copy of the cloud directory, or ""
  std::shared_ptr<FuseMountLifetime> mount;  // held while the program runs
  // Once the spawn has returned: the program has its copies.
  void CloseCopies();
};
[[nodiscard]] InheritedForSpawn OpenInheritedForSpawn(AlternateFS* context);
