// Rename on cloud and rewritten paths. A target that this process has open
// is first moved aside under a hidden temporary name that is deleted when
// its last handle closes, so that the open descriptors go on reading the
// old data; when the rename itself then fails, the old target is moved back
// under its name, so that a failed rename loses nothing.
#include <fcntl.h>
#include <linux/fs.h>
#include <time.h>

#include <cerrno>
#include <vector>

#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/NamespaceText.h"
#include "interpose/context/attributes/StatRecords.h"

void AlternateFS::RenameHandleRecords(const std::string& from, const std::string& to,
                                      const std::string* alsoFrom, const std::string* alsoTo) {
  std::lock_guard<std::mutex> guard(handleTableMutex_);
  for (auto& [h, record] : handleTable_) {
    if (alsoFrom && record.path == *alsoFrom) {
      record.path = *alsoTo;
    } else if (record.path == from) {
      record.path = to;
    }
  }
}

int AlternateFS::Rename(int oldDirfd, const char* from, int newDirfd, const char* to,
                        unsigned flags) {
  ClientFS* fo = nullptr;
  ClientFS* fn = nullptr;
  std::string o = SelectForNamespace(oldDirfd, from, kSelNoLinks, &fo, nullptr);
  std::string n = o.empty() ? std::string() : SelectForNamespace(newDirfd, to, kSelNoLinks, &fn,
                                                                 nullptr);
  if (o.empty() || n.empty()) {
    errno = UnresolvedPathErrno();
    return -1;
  }
  if (IsCloudFS(fn)) {
    std::string newDir = SplitPathDirBase(n).dir;
    if (newDir == o || newDir.compare(0, o.size() + 1, o + "/") == 0) {
      errno = EINVAL;  // a directory cannot move into itself
      return -1;
    }
    if (CheckPathPermissions(n, kPermCreate | kPermRemove, fn, true, false, nullptr) == -1) {
      return -1;
    }
  }
  if (IsCloudFS(fo)) {
    int rc = CheckPathPermissions(o, kPermRemove, fo, true, false, nullptr);
    if (rc == -2) {
      if (SplitPathDirBase(o).dir != SplitPathDirBase(n).dir) {
        errno = EPERM;
        return -1;
      }
    } else if (rc == -1) {
      return -1;
    }
  }
  if (flags == RENAME_NOREPLACE) {
    struct stat st;
    if (aggregate_.stat(n.c_str(), &st, false, nullptr) == 0) {
      errno = EEXIST;
      return -1;
    }
  } else if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  CloudLogPrintf(LOG_DEBUG, "rename %s to %s noreplace:%d\n", o.c_str(), n.c_str(), int(flags));
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::string t = RenameTempName(n, ts.tv_nsec);

  std::vector<std::shared_ptr<HandleClientFile>> sources;
  std::vector<std::shared_ptr<HandleClientFile>> targets;
  {
    std::lock_guard<std::mutex> guard(fdTableMutex_);
    for (const auto& [fd, h] : fdTable_) {
      if (!h) continue;
      std::string name = h->name();
      if (name == n) {
        h->renameBegin(t);
        targets.push_back(h);
        CloudLogPrintf(LOG_DEBUG, "rename %s to %s. Found open handle to the target file\n",
                       o.c_str(), n.c_str());
      } else if (name == o) {
        h->renameBegin(n);
        sources.push_back(h);
        CloudLogPrintf(LOG_DEBUG, "rename %s to %s. Found open handle to the source file\n",
                       o.c_str(), n.c_str());
      }
    }
  }
  bool haveTargets = !targets.empty();
  if (haveTargets) {
    openPaths_->RenamePath(n, t);
    openPaths_->setDeleteAfterClose(t, true);
  }
  openPaths_->RenamePath(o, n);
  RenameHandleRecords(o, n, &n, &t);

  bool movedAside = false;
  if (haveTargets) {
    movedAside = aggregate_.rename(n.c_str(), t.c_str(), false) == 0;
    if (!movedAside) {
      CloudLogPrintf(LOG_WARNING, "rename %s to %s. Failed to move %s to temporary %s\n",
                     o.c_str(), n.c_str(), n.c_str(), t.c_str());
    }
  }
  int rc = aggregate_.rename(o.c_str(), n.c_str(), flags != 0);
  int err = errno;
  bool ok = rc == 0;
  if (!ok) {
    CloudLogPrintf(LOG_WARNING, "rename %s to %s. Failed\n", o.c_str(), n.c_str());
    if (movedAside && aggregate_.rename(t.c_str(), n.c_str(), false) != 0) {
      CloudLogPrintf(LOG_ERROR, "rename %s to %s. Failed to move temporary %s back to %s\n",
                     o.c_str(), n.c_str(), t.c_str(), n.c_str());
    }
    // The source's record goes back first: moving the target's back onto
    // its name first would replace the source's record under that name.
    openPaths_->RenamePath(n, o);
    if (haveTargets) {
      openPaths_->RenamePath(t, n);
      openPaths_->setDeleteAfterClose(n, false);
    }
    RenameHandleRecords(n, o, &t, &n);
  }
  for (const auto& h : sources) h->renameEnd(ok ? n : o);
  for (const auto& h : targets) h->renameEnd(ok ? t : n);
  // Neither name may answer from the cache what it was before.
  statCache_.Forget(o);
  statCache_.Forget(n);
  ForgetParentStat(o);
  ForgetParentStat(n);
  MarkParentListingsDirty(o.c_str(), true);
  MarkParentListingsDirty(n.c_str(), true);
  errno = (!ok && err == EOPNOTSUPP) ? EXDEV : err;  // programs then fall back to copying
  return rc;
}
