// The permission walk of cloud paths. An object store enforces no POSIX
// permissions, so before an operation on a cloud path the context checks,
// from the owner, group and mode that the stat back end reports for each
// directory and for the target, what the kernel checks on a local file
// system: search on every directory on the way, the requested access on
// the target, write and search on the parent for a created or removed
// entry, the sticky-directory rule, owner-only operations and the legal
// forms of an ownership change. A component that cannot be read refuses
// the operation (fail closed); only a missing component lets the walk end
// with "allowed", since the operation itself then reports the missing path.
// Runs on the calling thread; decisions are kept in the context's
// StatResultCache for `attrcache` milliseconds.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

class AlternateFS;
class ClientFS;
struct CLOUDURI;

// The request mode word.
enum PermissionWord : int {
  kPermExec = 0x1,
  kPermWrite = 0x2,
  kPermRead = 0x4,
  kPermAccessBits = 0x7,
  kPermResolveOnly = 0x200,  // search on the directories, nothing of the target (stat)
  kPermOwnership = 0x1000,   // mode or owner change described by an OwnershipRequest
  kPermCreate = 0x2000,      // the target is created in its parent
  kPermRemove = 0x4000,      // the target is removed or replaced in its parent
  kPermOwnerOnly = 0x8000,   // reserved to the owner and the superuser (xattr changes)
};

// -1 in a field: unchanged. The walk may clear set-user-ID and
// set-group-ID bits in mode.
struct OwnershipRequest {
  int mode = -1;
  int uid = -1;
  int gid = -1;
};

// Component kinds of one walk.
enum ComponentKind : int { kTarget = 0, kParent = 1, kAncestor = 2 };

// The checker of one walk; holds the sticky state between its steps.
class PathPermissionCheck {
 public:
  // fs serves the walked path. targetWalked: the target is what Stat's own
  // walk would make of it (a caller's walk in the same follow mode already
  // resolved it), so it is stat'ed without walking again. The directories
  // on the way always are: a walk follows every link before the last
  // component.
  PathPermissionCheck(AlternateFS& context, ClientFS* fs, int mode, bool noFollow, bool strict,
                      bool targetWalked, OwnershipRequest* request)
      : context_(context),
        fs_(fs),
        mode_(mode),
        noFollow_(noFollow),
        strict_(strict),
        targetWalked_(targetWalked),
        request_(request) {}

  // One component's decision: 0 allowed, -1 refused with errno, -2 the
  // sticky rule refuses a directory target. *exists tells whether the
  // component was found; *owner is -1 when no stat result is known yet
  // (then the component is stat'ed into *st) and its owner afterwards.
  [[nodiscard]] int CheckComponent(const std::string& key, int kind, bool* exists,
                                   struct stat* st, int* owner);
  // The target's location as fs parses it, handed to the target's stat;
  // null (the default) lets the stat parse the target itself.
  void SetTargetLocation(const CLOUDURI* location) { targetLocation_ = location; }

  // The kernel's permission-bit test of access bits `bits` against `st`
  // for effective uid `euid`: 0, or -1 with EACCES.
  [[nodiscard]] static int CheckBits(const struct stat& st, int bits, uid_t euid);

  // Takes the sticky state from the target's parent directory; the walk
  // calls it also when the parent's decision came from the cache.
  void NoteParent(const struct stat& st);

 private:
  [[nodiscard]] int CheckTarget(const std::string& key, const struct stat& st);
  // The effective uid, asked of the kernel once per walk and only when a
  // decision needs it: a walk that only resolves a name makes no call.
  [[nodiscard]] uid_t Euid();
  [[nodiscard]] int CheckOwnership(const std::string& key, const struct stat& st, uid_t euid);

  AlternateFS& context_;
  ClientFS* fs_;
  int mode_;
  bool noFollow_;
  bool strict_;
  bool targetWalked_;
  OwnershipRequest* request_;
  int sticky_ = 0;  // 1: sticky parent not owned by euid; 2: owned by euid
  int64_t euid_ = -1;  // -1 until Euid() asks
  const CLOUDURI* targetLocation_ = nullptr;
};

// The steps of a walk over the object path inside a bucket: the text
// before each "/" (empty texts and a lone "/" passed over, no step at a
// trailing "/"), then the whole text. Kind 1 for the step whose following
// component is the last one, 0 for the whole text, 2 otherwise.
struct WalkStep {
  std::string prefix;
  int kind;
};
[[nodiscard]] std::vector<WalkStep> PermissionWalkSteps(const std::string& text);
