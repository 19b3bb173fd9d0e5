// Removal and directory creation on cloud and rewritten paths, and the
// refusal of mkdir inside the virtual root's own directories. Each runs the
// permission walk on cloud paths and keeps the stat cache, the listings
// and the open handles of the path consistent with the change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/NamespaceText.h"
#include "interpose/context/directories/VirtualCwd.h"

namespace {

bool IsFaking(const std::shared_ptr<HandleClientFile>& h) {
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(h.get());
  return poss && poss->isFaking();
}

}  // namespace

std::string AlternateFS::SelectForNamespace(int dirfd, const char* path, int mode, ClientFS** fs,
                                            int* walkFlags) {
  std::shared_ptr<HandleClientFile> dir;
  std::string full = ResolveAtPath(dirfd, path, &dir);
  if (full.empty()) return {};
  bool faking = dir && IsFaking(dir);
  return SelectClientFSForOp(full.c_str(), mode, faking ? int(kUriStrict) : settings_->uriMode,
                             faking ? false : settings_->cloud != 0, fs, walkFlags);
}

bool AlternateFS::IsCloudFS(ClientFS* fs) {
  return fs && fs != selector_.GetLocalClientFS() && dynamic_cast<RemoteClientFS*>(fs);
}

void AlternateFS::ForgetParentStat(const std::string& resolved) {
  std::string parent = resolved;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return;
  parent.resize(slash + 1);
  statCache_.Forget(parent);
  parent.pop_back();
  statCache_.Forget(parent);
}

int AlternateFS::Remove(int dirfd, const char* path, int flags) {
  ClientFS* fs = nullptr;
  std::string resolved = SelectForNamespace(dirfd, path, kSelNoLinks, &fs, nullptr);
  if (resolved.empty()) return -1;
  std::string_view given = path ? path : "";
  if (EndsWith(given, "/.")) {
    errno = EINVAL;
    return -1;
  }
  if (given.size() >= 3 && EndsWith(given, "/..")) {
    errno = ENOTEMPTY;
    return -1;
  }
  // -2 (a directory in a sticky directory that the caller owns) is no
  // refusal here: the directory's owner may remove it.
  if (IsCloudFS(fs) && CheckPathPermissions(resolved, kPermRemove, fs, true, false, nullptr) == -1) {
    return -1;
  }
  statCache_.Forget(resolved);
  ForgetParentStat(resolved);
  bool directory = flags & AT_REMOVEDIR;
  int rc = directory ? aggregate_.rmdir(resolved.c_str()) : aggregate_.remove(resolved.c_str());
  int err = errno;
  MarkParentListingsDirty(resolved.c_str(), true);
  if (rc != 0 && directory && err == EOPNOTSUPP) {
    // A file system without directory objects: nothing to remove.
    errno = 0;
    return 0;
  }
  MarkOpenHandlesUnlinked(resolved, O_RDONLY);
  errno = err;
  return rc;
}

bool AlternateFS::MkdirAtVirtualRoot(const char* path) {
  if (!path || !*path) return false;
  const GlobalOptions& o = *settings_;
  std::string_view p = path;
  std::string_view candidate;
  // In a cloud working directory a relative "s3:" is that folder's entry,
  // not the root of the scheme; so it is in a local folder entered by a
  // relative step (mkdir -p d/s3:/y makes it there).
  std::shared_ptr<const CwdState> here = cwd_->Snapshot();
  if (o.uriMode != 0 && here->cloudCwd.empty()) {
    size_t slash = p.find('/');
    if (slash == std::string_view::npos) {
      if (p.back() == ':' && !here->enteredByRelativeStep) candidate = p.substr(0, p.size() - 1);
    } else if (slash > 0 && p[slash - 1] == ':') {
      std::string_view after = p.substr(slash + 1);
      if (after.empty() || after == "/") candidate = p.substr(0, slash - 1);
    }
  }
  if (o.cloud && !o.cloudRoot.empty() && p.size() > o.cloudRoot.size() && p[0] == '/' &&
      p.substr(1, o.cloudRoot.size()) == o.cloudRoot) {
    std::string_view rest = p.substr(1 + o.cloudRoot.size());
    if (rest.empty() || rest == "/") {
      errno = EEXIST;
      return true;
    }
    if (rest[0] == '/') {
      std::string_view name = rest.substr(1);
      if (!name.empty() && name.back() == '/') name.remove_suffix(1);
      if (!name.empty() && name.find('/') == std::string_view::npos) candidate = name;
    }
  }
  if (candidate.empty()) return false;
  for (const auto& [fs, scheme] : selector_.ListEnabledSchemes()) {
    if (scheme == candidate) {
      errno = EEXIST;
      return true;
    }
  }
  return false;
}

int AlternateFS::Mkdir(int dirfd, const char* path, mode_t mode) {
  int saved = errno;
  ClientFS* fs = nullptr;
  std::string resolved = SelectForNamespace(dirfd, path, kSelNoFollow, &fs, nullptr);
  if (resolved.empty() && UnresolvedPathErrno() != ENOENT) return -1;  // errno stays the walk's
  if (!fs || fs == selector_.GetLocalClientFS()) {
    // The real mkdir's outcome stands (Twine folders are not served here).
    errno = saved;
    return -1;
  }
  std::string_view given = path ? path : "";
  if (given == "." || given == ".." || EndsWith(given, "/.") || EndsWith(given, "/..")) {
    // A name ending in a dot names a folder that is already there, or one
    // whose parent is missing; the kernel answers EEXIST or ENOENT, and tar
    // relies on EEXIST to extract an archive that holds "./".
    struct stat st {};
    if (aggregate_.stat(resolved.c_str(), &st, true, nullptr) == 0) errno = EEXIST;
    else if (errno == 0) errno = ENOENT;
    return -1;
  }
  if (IsCloudFS(fs) && CheckPathPermissions(resolved, kPermCreate, fs, true, false, nullptr) != 0) {
    return -1;
  }
  if (aggregate_.mkdir(resolved.c_str(), mode) == 0) {
    AttributeChange owner;
    owner.uid = int32_t(geteuid());
    owner.gid = int32_t(getegid());
    // The directory exists either way: an owner the store cannot record
    // is no failure of mkdir.
    (void)SetAttributes(kAtFdCwd, resolved.c_str(), owner, kSelNoFollow, kPermResolveOnly);
    ForgetParentStat(resolved);
    MarkParentListingsDirty(resolved.c_str(), true);
    return 0;
  }
  if (errno == EOPNOTSUPP) {
    errno = 0;
    return 0;
  }
  return -1;
}
