// Hard links, symbolic links, link reading and canonical paths on cloud
// and rewritten paths. A hard link that the file systems cannot make is
// emulated as the `hardlink` option says (a copy within the cloud, or a
// refusal that makes programs copy); link texts stored relative to their
// bucket are rebased onto the path the link was read under.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/NamespaceText.h"

// Both names are selected without following links; then the old name's permissions, the new name's
// and the new name's absence are checked in that order. A real link is tried only when both names
// share a file system. If they don't, or it cannot link, LinkEmulationError chooses between an
// errno and a copy.
bool AlternateFS::Link(int oldDirfd, const char* from, int newDirfd, const char* to, int flags) {
  ClientFS* fo = nullptr;
  ClientFS* fn = nullptr;
  std::string o = SelectForNamespace(oldDirfd, from, kSelNoFollow, &fo, nullptr);
  std::string n = o.empty() ? std::string() : SelectForNamespace(newDirfd, to, kSelNoFollow, &fn,
                                                                 nullptr);
  if (o.empty() || n.empty()) {
    errno = UnresolvedPathErrno();
    return false;
  }
  if (IsCloudFS(fo) && CheckPathPermissions(o, kPermResolveOnly, fo, true, false, nullptr) != 0) {
    return false;
  }
  if (IsCloudFS(fn) && CheckPathPermissions(n, kPermCreate, fn, true, false, nullptr) != 0) {
    return false;
  }
  struct stat st;
  // The last component is not followed, so a dangling symbolic link at the new name also counts as
  // existing.
  if (aggregate_.stat(n.c_str(), &st, false, nullptr) == 0) {
    errno = EEXIST;
    return false;
  }
  if (fo == fn) {
    if (aggregate_.link(o.c_str(), n.c_str())) {
      // The existing name's link count and change time have moved: a stat
      // kept from the permission check above would hide that.
      statCache_.Forget(o);
      return true;
    }
    // Only "not supported" and "across devices" lead on to the emulation; other errors go to the
    // caller as they are.
    if (errno != EOPNOTSUPP && errno != EXDEV) return false;
  }
  int m = settings_->hardlinkMode;
  if (m != 0 && (flags & AT_SYMLINK_FOLLOW)) {
    std::string followed = SelectClientFSForOp(from, kSelFollow, kUriStrict, false, &fo);
    if (!followed.empty()) o = followed;
  }
  ClientFS* local = selector_.GetLocalClientFS();
  // Worked out after the follow step, which can change fo. A file system that is neither the local
  // one nor a remote one counts as local.
  LinkSide sideO = fo == local || !IsCloudFS(fo) ? LinkSide::kLocal : LinkSide::kCloud;
  LinkSide sideN = fn == local || !IsCloudFS(fn) ? LinkSide::kLocal : LinkSide::kCloud;
  if (int err = LinkEmulationError(m, sideO, sideN, fo == fn)) {
    errno = err;
    return false;
  }
  // Reached only for two cloud names, with mode 7, or with mode 6 on one file system. Kind 6
  // passes over the link and symlink attempts and goes straight to the copy.
  return EmulateLinkByCopy(o, n, 6);
}

// Kind 1 tries a real link and goes on to copy only after EXDEV with a hardlink mode above 1.
// Other kinds up to 4 make a symbolic link to the source, and higher ones copy. What the copy does
// depends on the source's own type, read without following it.
bool AlternateFS::EmulateLinkByCopy(const std::string& from, const std::string& to, int kind) {
  int m = settings_->hardlinkMode;
  if (kind == 1) {
    if (aggregate_.link(from.c_str(), to.c_str())) return true;
    if (!(errno == EXDEV && m > 1)) return false;
  } else if (kind <= 4) {
    return aggregate_.symlink(from.c_str(), to.c_str());
  }
  struct stat st;
  if (aggregate_.stat(from.c_str(), &st, false, nullptr) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    // Checked before copying because the read-and-write fallback opens its target with O_TRUNC and
    // would empty an existing file.
    if (aggregate_.fileType(to.c_str(), true)) {
      errno = EEXIST;
      return false;
    }
    // Mode 7 alone allows reading and writing when the server-side copy fails. Failure gives -1,
    // which no file size equals; an empty file succeeds as 0 == 0.
    return CopyWholeFile(from, to, m == 7) == st.st_size;
  }
  if (S_ISLNK(st.st_mode)) {
    // A symbolic link is duplicated with its stored text, not with the file it points to.
    std::string target = aggregate_.readlink(from.c_str(), nullptr);
    return !target.empty() && aggregate_.symlink(target.c_str(), to.c_str());
  }
  errno = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
  return false;
}

bool AlternateFS::Symlink(int dirfd, const char* target, const char* linkPath) {
  ClientFS* fl = nullptr;
  std::string l = SelectForNamespace(dirfd, linkPath, kSelNoFollow, &fl, nullptr);
  if (l.empty() && errno == ELOOP) return false;
  std::string stored = target ? target : "";
  bool cloudLink = IsCloudFS(fl);
  if (cloudLink) {
    Selection t = selector_.Select(stored.c_str(), settings_->uriMode, settings_->cloud != 0);
    auto* remote = dynamic_cast<RemoteClientFS*>(t.fs);
    if (remote && t.fs != selector_.GetLocalClientFS()) {
      stored = std::string(remote->SchemeName()) + "://" + (t.rest ? t.rest : "");
      if (remote->CheckPathParts(target) != 0) {
        errno = ENAMETOOLONG;
        return false;
      }
    } else if (!stored.empty() && stored[0] != '/') {
      // A relative target selects no remote file system of its own, so its length is held to the
      // path limit of the one that holds the link.
      uint64_t maxPath = 0;
      uint64_t maxName = 0;
      if (aggregate_.pathconf(l.c_str(), &maxPath, &maxName) && stored.size() > maxPath) {
        errno = ENAMETOOLONG;
        return false;
      }
    }
    if (CheckPathPermissions(l, kPermCreate, fl, true, false, nullptr) == -1) return false;
  }
  if (l.empty()) {
    errno = ENODEV;
    return false;
  }
  return aggregate_.symlink(stored.c_str(), l.c_str());
}

ssize_t AlternateFS::Readlink(const char* path, char* buffer, size_t size, bool faking) {
  if (!path || !buffer) return -1;
  TranslatedPathHolder tp(TranslatePath(path, 0));
  std::string translated = tp.get().path ? tp.get().path : path;
  ClientFS* fs = nullptr;
  std::string resolved =
      SelectClientFSForOp(translated.c_str(), kSelNoFollow, faking ? int(kUriStrict) : settings_->uriMode,
                          faking ? false : settings_->cloud != 0, &fs);
  if (resolved.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Cleared so that an empty target with errno still 0 can be told from a failure below.
  errno = 0;
  std::string target = aggregate_.readlink(resolved.c_str(), nullptr);
  if (target.empty()) {
    if (errno == ENOENT && fs == selector_.GetLocalClientFS() &&
        (IsCloudRootPath(translated) || IsAboveCloudRoot(translated))) {
      errno = EINVAL;  // the virtual root's directories are no links
    } else if (errno == EOPNOTSUPP) {
      // Must run before errno is chosen: the ENOSYS and EIO tests look at what this call leaves
      // there, not at the earlier EOPNOTSUPP.
      const bool directory = aggregate_.fileType(resolved.c_str(), false);
      // A cloud whose file system is not built (ENOSYS) or could not be
      // loaded (EIO) answers that.
      errno = directory ? EINVAL : errno == ENOSYS || errno == EIO ? errno : ENOENT;
    }
  }
  if (!target.empty() || errno == 0) {
    RebaseLinkTarget(faking, translated, target, fs);
    if (!target.empty() || errno == 0) {
      // As with readlink(2), a text that fills the buffer is cut and gets no NUL: 10 characters
      // into size 10 copy 10 bytes. With size 11 the NUL fits too, but is not counted in the
      // result.
      if (target.size() >= size) {
        std::memcpy(buffer, target.data(), size);
        return ssize_t(size);
      }
      std::memcpy(buffer, target.c_str(), target.size() + 1);
      return ssize_t(target.size());
    }
  }
  return -1;
}

// Relative texts, and whatever a local link holds, stay as they are. "///x" becomes "/x", "//"
// introduces a path with its own scheme, and a single "/" counts from the link's bucket.
void AlternateFS::RebaseLinkTarget(bool faking, const std::string& linkPath, std::string& target,
                                   ClientFS* fs) {
  const GlobalOptions& o = *settings_;
  int level = faking ? int(kUriStrict) : o.uriMode;
  bool rootPaths = faking ? false : o.cloud != 0;
  ClientFS* local = selector_.GetLocalClientFS();
  if ((!target.empty() && target[0] != '/') || fs == local) return;
  if (target.compare(0, 3, "///") == 0) {
    target.erase(0, 2);
    return;
  }
  if (target.compare(0, 2, "//") == 0) {
    std::string inner = target.substr(2);
    Selection t = selector_.Select(inner.c_str(), kUriStrict, false);
    Selection l = selector_.Select(linkPath.c_str(), level, rootPaths);
    auto* remote = dynamic_cast<RemoteClientFS*>(t.fs);
    if (t.fs == l.fs && l.rest && t.rest) {
      target = linkPath.substr(0, size_t(l.rest - linkPath.c_str())) + t.rest;
    } else if (o.cloud && remote && t.fs != local && t.rest) {
      target = "/" + o.cloudRoot + "/" + std::string(remote->SchemeName()) + "/" + t.rest;
    }
    return;
  }
  Selection l = selector_.Select(linkPath.c_str(), level, rootPaths);
  auto* remote = dynamic_cast<RemoteClientFS*>(l.fs);
  if (!remote || l.fs == local || !l.rest) return;
  // The bucket is the path's first components (Azure's two: account and
  // container): an absolute target counts from the bucket's root.
  std::string_view rest = l.rest;
  size_t slash = rest.find('/');
  // For rest "acct/cont/d/l" with two bucket components, slash moves from 4 to 9, giving bucket
  // "acct/cont" and below "/d/l".
  for (int more = remote->BucketComponentCount(l.rest) - 1; more > 0 && slash != std::string_view::npos; --more)
    slash = rest.find('/', slash + 1);
  std::string bucket(rest.substr(0, slash));
  std::string below = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  std::string scheme(remote->SchemeName());
  std::string prefix = o.cloud ? "/" + o.cloudRoot + "/" + scheme + "/" + bucket
                               : scheme + "://" + bucket;
  // An empty target yields the link's own full path.
  target = target.empty() ? prefix + below : prefix + target;
}

// Stat does the resolving, so a path it cannot reach gives an empty string and leaves fsOut
// untouched.
std::string AlternateFS::Realpath(const char* path, ClientFS** fsOut) {
  struct stat st;
  std::string resolved;
  ClientFS* fs = nullptr;
  if (Stat(path, &st, 0, nullptr, &resolved, &fs) != 0) return {};
  if (fsOut) *fsOut = fs;
  (void)selector_.MapFolderPath(resolved);  // false: nothing to rewrite
  const GlobalOptions& o = *settings_;
  if (!resolved.empty() && resolved[0] != '/' && o.cloud) {
    size_t slash = resolved.find('/');
    if (slash != std::string::npos && slash >= 2 && resolved[slash - 1] == ':' &&
        slash + 1 < resolved.size() && resolved[slash + 1] == '/') {
      std::string scheme = resolved.substr(0, slash - 1);
      resolved = "/" + o.cloudRoot + "/" + scheme + "/" + resolved.substr(slash + 2);
      (void)selector_.MapFolderPath(resolved);
    }
  }
  return resolved;
}
