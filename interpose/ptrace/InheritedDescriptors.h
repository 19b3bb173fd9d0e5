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

class AlternateFS;

// Collects this process's cloud descriptors and cloud directory; when
// there are any, takes the mount. Call before the descriptors are
// exported for the exec.
void CollectInheritedForStatic(AlternateFS* context);
// In the process about to exec the static program.
void ApplyInheritedForStatic();
void ReleaseInheritedMount();
