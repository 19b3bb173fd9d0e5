#include "twine/TwineClientFS.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statfs.h>

#include <set>

#include "common/CloudLog.h"
#include "libc/RealFunctions.h"
#include "twine/HandledResult.h"
#include "twine/InMemoryClientFile.h"
#include "twine/ShadowFile.h"
#include "twine/TTFSSynchronizerManager.h"
#include "twine/TwineClientFile.h"

namespace twine {

TwineClientFS::TwineClientFS(TTFSSynchronizerManager* manager, ClientFS* cloud)
    : LocalClientFS(nullptr), manager_(manager), cloud_(cloud) {}

bool TwineClientFS::Usable(const char* path) const {
  if (!manager_) {
    errno = EINVAL;
    return false;
  }
  if (!path) {
    errno = EFAULT;
    return false;
  }
  return true;
}

std::string TwineClientFS::FormPath(const char* path) const {
  return manager_->HasShadow(path) ? manager_->ShadowPathFor(path) : std::string(path);
}

int TwineClientFS::remove(const char* path) {
  if (!Usable(path)) return -1;
  return manager_->GetOrAddSynchronizer(path, true)->Delete();
}

bool TwineClientFS::setXattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  return Usable(path) && LocalClientFS::setXattr(FormPath(path).c_str(), name, value, size, flags);
}

bool TwineClientFS::getXattr(const char* path, const char* name, void* buffer, size_t* size) {
  return Usable(path) && LocalClientFS::getXattr(FormPath(path).c_str(), name, buffer, size);
}

bool TwineClientFS::listXattr(const char* path, std::vector<std::string>* names) {
  return Usable(path) && LocalClientFS::listXattr(FormPath(path).c_str(), names);
}

bool TwineClientFS::removeXattr(const char* path, const char* name) {
  return Usable(path) && LocalClientFS::removeXattr(FormPath(path).c_str(), name);
}

int TwineClientFS::mkdir(const char* path, mode_t mode) {
  if (!Usable(path)) return -1;
  if (manager_->HasShadow(path)) {
    errno = EEXIST;
    return -1;
  }
  return LocalClientFS::mkdir(path, mode);
}

int TwineClientFS::rename(const char* from, const char* to, bool noReplace) {
  if (!manager_) {
    errno = EINVAL;
    return -1;
  }
  if (!from || !to) {
    errno = EFAULT;
    return -1;
  }
  if (!*from || !*to) {
    errno = ENOENT;
    return -1;
  }
  if (noReplace) {
    // A migrated file's name is taken too, though no local file holds it.
    struct stat st;
    if (real_lstat(to, &st) == 0 || manager_->HasShadow(to)) {
      errno = EEXIST;
      return -1;
    }
  }
  int64_t r = manager_->Rename(from, to);
  if (IsHandled(r)) return ResultOf(r);
  return LocalClientFS::rename(from, to, noReplace);
}

std::unique_ptr<ClientFile> TwineClientFS::open(const char* path, int flags, mode_t mode) {
  if (!Usable(path)) return nullptr;
  if (!manager_->OptionsFileRootFor(path).empty()) {
    std::string text = manager_->OptionsFileText();
    if (!text.empty()) {
      if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EINVAL;
        return nullptr;
      }
      return std::make_unique<InMemoryClientFile>(path, std::move(text));
    }
    return LocalClientFS::open(path, flags, mode);
  }
  auto file = std::make_unique<TwineClientFile>(path, flags, mode, manager_, cloud_);
  if (!file->Open()) return nullptr;
  return file;
}

int TwineClientFS::readDir(const char* path, DirEntryList* entries, uint8_t flag) {
  if (!Usable(path)) return -1;
  DirEntryList listed;
  int rc = LocalClientFS::readDir(path, &listed, flag);
  if (rc != 0) return rc;
  std::set<std::string> local;
  for (const auto& e : listed)
    if (!IsHiddenTwineName(e->name)) local.insert(e->name);
  for (auto& e : listed) {
    if (IsHiddenTwineName(e->name)) {
      std::string name = e->name.substr(kShadowMarker.size());
      // Only a whole shadow stands for a file, and a local file wins.
      if (name.empty() || IsHiddenTwineName(name) || local.count(name) ||
          manager_->CloudFromPath(std::string(path) + (std::string(path).back() == '/' ? "" : "/") + name).empty())
        continue;
      e->name = std::move(name);
      e->attributes.reset();
    }
    entries->push_back(std::move(e));
  }
  return 0;
}

int TwineClientFS::stat(const char* path, struct stat* st, bool follow, bool* backEndFlag) {
  if (!Usable(path)) return -1;
  const std::string root = manager_->OptionsFileRootFor(path);
  if (!root.empty()) {
    std::string text = manager_->OptionsFileText();
    if (text.empty()) return real_stat(path, st);
    int rc = real_stat(root.c_str(), st);
    st->st_mode = S_IFREG | 0400;
    st->st_size = static_cast<off_t>(text.size());
    return rc;
  }
  // A local file under the name wins over a shadow beside it, so the
  // shadow is looked for only when the name itself is missing: a local
  // file costs this folder nothing over any other.
  if ((follow ? real_stat(path, st) : real_lstat(path, st)) == 0) return 0;
  const int missing = errno;
  if (missing != ENOENT || !manager_->StatShadow(path, st)) {
    errno = missing;
    return -1;
  }
  // Only a writer open here knows a newer size, and it has a synchroniser.
  if (auto s = manager_->GetOrAddSynchronizer(path, false)) {
    int64_t size = st->st_size;
    s->GetFileSize(&size);
    st->st_size = size;
  }
  return 0;
}

bool TwineClientFS::fileType(const char* path, bool fileFlag) {
  if (!Usable(path)) return false;
  struct stat st;
  if (stat(path, &st, false, nullptr) != 0) return false;
  return fileFlag ? !S_ISDIR(st.st_mode) : S_ISDIR(st.st_mode);
}

bool TwineClientFS::setAttr(const char* path, const NFSSetAttrib& attrib) {
  if (!Usable(path)) return false;
  if (!manager_->HasShadow(path)) return LocalClientFS::setAttr(path, attrib);
  if (attrib.mode != -1 &&
      !manager_->UpdateShadowStruct(path, MakeShadowStruct(static_cast<int32_t>((attrib.mode & 07777) | S_IFREG), -1)))
    return false;
  // Owner, group and times of a migrated file are its shadow's, and the
  // shadow's own mode bits follow the header's.
  return LocalClientFS::setAttr(manager_->ShadowPathFor(path).c_str(), attrib);
}

bool TwineClientFS::link(const char* existing, const char* newPath) {
  if (!Usable(existing)) return false;
  (void)manager_->GetOrAddSynchronizer(existing, true)->PreLink();  // a file still migrated fails in the link
  return LocalClientFS::link(existing, newPath);
}

int TwineClientFS::statfs(struct statfs* buffer, const char* path) {
  if (!Usable(path)) return -1;
  return real_statfs(FormPath(path).c_str(), buffer);
}

bool TwineClientFS::pathconf(const char* path, uint64_t* maxPathLength, uint64_t* maxNameLength) {
  return Usable(path) && LocalClientFS::pathconf(FormPath(path).c_str(), maxPathLength, maxNameLength);
}

bool TwineClientFS::truncate(const char* path, int64_t length) {
  if (!Usable(path)) return false;
  int64_t r = manager_->Truncate(path, length, cloud_);
  return IsHandled(r) && ResultOf(r) == 0;
}

int TwineStatvfs(TwineClientFS* fs, struct statvfs* buffer, const char* path) {
  if (!fs || !fs->manager()) {
    errno = EINVAL;
    return -1;
  }
  return fs->manager()->Statvfs(path, buffer);
}

}  // namespace twine
