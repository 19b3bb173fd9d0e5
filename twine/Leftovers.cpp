// What a killed migration, copy-back or finish leaves in the direct-access
// tree, cleared by the migrating process's manager when it starts: a
// temporary shadow (and the object it names), a copy-back's temporary,
// and a shadow beside its local file (and its object). Names that another
// process is still working on — its locks say so — are left alone.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clientfs/ClientFS.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"
#include "twine/CloudPath.h"
#include "twine/LockBytes.h"
#include "twine/ShadowFile.h"
#include "twine/TTFSSynchronizerManager.h"

namespace twine {

namespace {

constexpr int kMaxDepth = 64;

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether another process holds a lock on [first, first + length) of the
// file at path (length 0: to its end); a file that cannot be opened holds none.
bool InUse(const std::string& path, off_t first, off_t length) {
  int fd = real_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool used = LockedElsewhere(fd, first, length);
  real_close(fd);
  return used;
}

bool Exists(const std::string& path) {
  struct stat st;
  return real_lstat(path.c_str(), &st) == 0;
}

// "name.<pid>.<count>.migrate" -> "name"; empty when the name has not that form.
std::string CopyBackTarget(const std::string& hidden) {
  std::string rest = hidden.substr(0, hidden.size() - kCopyBackSuffix.size());
  for (int part = 0; part < 2; ++part) {
    size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot + 1 == rest.size() ||
        rest.find_first_not_of("0123456789", dot + 1) != std::string::npos)
      return "";
    rest.resize(dot);
  }
  return rest;
}

}  // namespace

void TTFSSynchronizerManager::RemoveStaleShadow(const std::string& path) {
  std::string shadow = ShadowPathFor(path);
  if (shadow.empty() || !Exists(shadow)) return;
  std::string uri = CloudFromPath(path);
  // The object first: a kill in between leaves the shadow to name it.
  if (!uri.empty() && cloud_ && cloud_->remove(CloudPathOf(uri).c_str()) != 0 && errno != ENOENT) {
    CloudLogPrintf(LOG_WARNING, "TTFS: unlink object %d", errno);
    return;
  }
  (void)real_unlink(shadow.c_str());  // gone already is as good
}

void TTFSSynchronizerManager::ClearDirectory(const std::string& dir, int depth, int* removed) {
  int fd = real_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = real_fdopendir(fd);
  if (!listing) {
    real_close(fd);
    return;
  }
  std::vector<std::string> hidden, subdirs;
  while (struct dirent* e = real_readdir(listing)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool directory = e->d_type == DT_DIR ||
                     (e->d_type == DT_UNKNOWN && real_lstat((dir + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (IsHiddenTwineName(name))
      hidden.push_back(name);
    else if (directory)
      subdirs.push_back(name);
  }
  real_closedir(listing);
  for (const std::string& name : hidden) {
    const std::string path = dir + name;
    const std::string inner = name.substr(kShadowMarker.size());
    if (EndsWith(name, kTemporaryShadowSuffix)) {
      // A migration's shadow in the making; its worker holds the source.
      std::string source = dir + inner.substr(0, inner.size() - kTemporaryShadowSuffix.size());
      if (InUse(source, 0, 0)) continue;
      std::string uri = ReadShadowUri(path);
      if (!uri.empty() && UriInCloudRoot(uri) && cloud_ && cloud_->remove(CloudPathOf(uri).c_str()) != 0 && errno != ENOENT)
        continue;  // kept, so that it still names the object
      if (real_unlink(path.c_str()) == 0) ++*removed;
    } else if (EndsWith(name, kCopyBackSuffix)) {
      std::string target = CopyBackTarget(inner);
      if (target.empty()) continue;
      // A copy-back holds its shadow's migrate-back bytes.
      if (InUse(dir + std::string(kShadowMarker) + target, kStatusByte, 2)) continue;
      if (real_unlink(path.c_str()) == 0) ++*removed;
    } else if (!inner.empty() && Exists(dir + inner)) {
      const std::string local = dir + inner;
      // Mid-migration (the source is locked) or mid-finish (bytes 4-5).
      if (InUse(local, 0, 0) || InUse(path, 0, kDeleteByte + 1)) continue;
      RemoveStaleShadow(local);
      if (!Exists(path)) ++*removed;
    }
  }
  if (depth >= kMaxDepth) return;
  for (const std::string& name : subdirs) ClearDirectory(dir + name + "/", depth + 1, removed);
}

int TTFSSynchronizerManager::RemoveLeftovers() {
  int removed = 0;
  if (!directRoot_.empty()) ClearDirectory(directRoot_, 0, &removed);
  return removed;
}

}  // namespace twine
