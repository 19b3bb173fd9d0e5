// What a killed migration, copy-back, finish or rename leaves in the
// direct-access tree, cleared by the migrating process's manager when it
// starts: a temporary shadow (and the object it names), a copy-back's
// temporary, a shadow beside its local file (and its object), a rename's
// target put aside. Names that another process is still working on — its
// locks say so — are left alone, and so is every object that a remaining
// shadow names.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "clientfs/ClientFS.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"
#include "twine/CloudPath.h"
#include "twine/LocalDescriptors.h"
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
  CloseLocalDescriptor(fd);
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

// The hidden names and the subdirectories of dir (which ends with "/").
void ListDirectory(const std::string& dir, std::vector<std::string>* hidden, std::vector<std::string>* subdirs) {
  int fd = real_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = real_fdopendir(fd);
  if (!listing) {
    real_close(fd);
    return;
  }
  while (struct dirent* e = real_readdir(listing)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool directory = e->d_type == DT_DIR ||
                     (e->d_type == DT_UNKNOWN && real_lstat((dir + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (IsHiddenTwineName(name))
      hidden->push_back(name);
    else if (directory)
      subdirs->push_back(name);
  }
  real_closedir(listing);
}

// The URIs that the shadows below dir name, those at the leaving paths aside.
void CollectNamedUris(const std::string& dir, int depth, const std::set<std::string>& leaving,
                      std::set<std::string>* named) {
  std::vector<std::string> hidden, subdirs;
  ListDirectory(dir, &hidden, &subdirs);
  for (const std::string& name : hidden) {
    if (leaving.count(dir + name)) continue;
    std::string uri = ReadShadowUri(dir + name);
    if (!uri.empty()) named->insert(uri);
  }
  if (depth >= kMaxDepth) return;
  for (const std::string& name : subdirs) CollectNamedUris(dir + name + "/", depth + 1, leaving, named);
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

void TTFSSynchronizerManager::ClearDirectory(const std::string& dir, int depth, std::vector<Leftover>* stale,
                                            int* removed) {
  std::vector<std::string> hidden, subdirs;
  ListDirectory(dir, &hidden, &subdirs);
  for (const std::string& name : hidden) {
    const std::string path = dir + name;
    const std::string inner = name.substr(kShadowMarker.size());
    // Each kind below exists only beside a name of its own: without that
    // name the entry is an ordinary shadow, whatever its name ends with.
    const std::string source =
        dir + inner.substr(0, inner.size() - std::min(inner.size(), kTemporaryShadowSuffix.size()));
    const std::string copyTarget = EndsWith(name, kCopyBackSuffix) ? CopyBackTarget(inner) : "";
    if (IsHiddenTwineName(inner)) {
      // A rename's target put aside: back when the shadow never came, gone
      // once the shadow has the name. The renaming process holds it.
      const std::string target = dir + inner.substr(kShadowMarker.size());
      if (InUse(path, kStatusByte, 1) || Exists(target)) continue;
      bool done = Exists(ShadowPathBeside(target)) ? real_unlink(path.c_str()) == 0
                                                   : real_rename(path.c_str(), target.c_str()) == 0;
      if (done) ++*removed;
    } else if (EndsWith(name, kTemporaryShadowSuffix) && Exists(source)) {
      // A migration's shadow in the making; its worker holds the source.
      if (!InUse(source, 0, 0)) stale->push_back({path, ReadShadowUri(path)});
    } else if (!copyTarget.empty() && Exists(dir + std::string(kShadowMarker) + copyTarget)) {
      // A copy-back holds its shadow's migrate-back bytes.
      if (InUse(dir + std::string(kShadowMarker) + copyTarget, kStatusByte, 2)) continue;
      if (real_unlink(path.c_str()) == 0) ++*removed;
    } else if (!inner.empty() && Exists(dir + inner)) {
      const std::string local = dir + inner;
      // Mid-migration (the source is locked) or mid-finish (bytes 4-5).
      if (InUse(local, 0, 0) || InUse(path, 0, kDeleteByte + 1)) continue;
      stale->push_back({path, CloudFromPath(local)});
    }
  }
  if (depth >= kMaxDepth) return;
  for (const std::string& name : subdirs) ClearDirectory(dir + name + "/", depth + 1, stale, removed);
}

int TTFSSynchronizerManager::RemoveLeftovers() {
  int removed = 0;
  if (directRoot_.empty()) return 0;
  std::vector<Leftover> stale;
  ClearDirectory(directRoot_, 0, &stale, &removed);
  if (stale.empty()) return removed;
  // An object that a shadow still names stays, whatever else names it too.
  std::set<std::string> leaving, named;
  for (const Leftover& l : stale) leaving.insert(l.path);
  CollectNamedUris(directRoot_, 0, leaving, &named);
  for (const Leftover& l : stale) {
    bool objectStays = l.uri.empty() || !UriInCloudRoot(l.uri) || named.count(l.uri) || !cloud_;
    // The object first: a kill in between leaves the entry to name it.
    if (!objectStays && cloud_->remove(CloudPathOf(l.uri).c_str()) != 0 && errno != ENOENT) {
      CloudLogPrintf(LOG_WARNING, "TTFS: unlink object %d", errno);
      continue;
    }
    if (real_unlink(l.path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace twine
