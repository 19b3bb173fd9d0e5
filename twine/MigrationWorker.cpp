/*
 * Scans the direct-access tree and moves files that pass its filter into cloud objects. ScanLoop
 * runs ScanDirectory from the root; it picks files with IsCandidate and gives them to MigrateFile,
 * which claims each through the manager and leaves the move to MigrateFileToObject. The filter's
 * answer may be stale by then, so the access time is tested again under the lock. setRunning(true)
 * must come before ScanLoop, which otherwise returns without scanning.
 */
#include "twine/MigrationWorker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "clientfs/ClientFS.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"
#include "twine/CloudPath.h"
#include "twine/ShadowCreation.h"
#include "twine/ShadowFile.h"
#include "twine/TTFSSynchronizerManager.h"

namespace twine {

namespace {

constexpr auto kScanPause = std::chrono::seconds(10);

// Wall-clock time, because the results are compared with file timestamps.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string WithoutSlash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Roots and limits are copied once; cloud_ and manager_ are borrowed and must outlive the worker.
TTFSMigrateToObjectWorker::TTFSMigrateToObjectWorker(TTFSSynchronizerManager* manager)
    : directRoot_(manager->directRoot()),
      cloudRoot_(manager->cloudRoot()),
      minSize_(manager->minSize()),
      minAge_(manager->minAge()),
      cloud_(manager->cloudFS()),
      manager_(manager) {}

void TTFSMigrateToObjectWorker::ScanLoop() {
  CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker started");
  const std::string root = WithoutSlash(directRoot_);
  while (running_.load(std::memory_order_acquire)) {
    ScanDirectory(root);
    std::unique_lock<std::mutex> g(mutex_);
    // The predicate is tested before sleeping and Stop changes the flag under this mutex, so a
    // stop during the scan or just before the wait is not missed.
    wake_.wait_for(g, kScanPause, [this] { return !running_.load(std::memory_order_acquire); });
  }
}

void TTFSMigrateToObjectWorker::Stop() {
  std::lock_guard<std::mutex> g(mutex_);
  running_.store(false, std::memory_order_release);
  wake_.notify_all();
}

void TTFSMigrateToObjectWorker::ScanDirectory(const std::string& directory) {
  const std::string dir = directory.empty() || directory.back() != '/' ? directory + "/" : directory;
  int fd = real_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : real_fdopendir(fd);
  if (!listing) {
    CloudLogPrintf(LOG_WARNING, "TTFS: TTFSMigrateToObjectWorker opendir failed for %s %d", dir.c_str(), errno);
    // After a successful fdopendir the stream owns the descriptor and closedir closes it.
    if (fd >= 0) real_close(fd);
    return;
  }
  // The listing is read out and closed before files move or the recursion starts, so nested calls
  // hold no stream open and the names a migration adds or removes cannot disturb the reading.
  std::vector<std::string> names, subdirs;
  while (struct dirent* e = real_readdir(listing)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    (e->d_type == DT_DIR ? subdirs : names).push_back(name);
  }
  real_closedir(listing);
  for (const std::string& name : names) {
    if (!running_.load(std::memory_order_acquire)) return;
    if (IsCandidate(dir + name, name)) (void)MigrateFile(dir + name);  // a failure is logged and retried later
  }
  for (const std::string& name : subdirs) {
    if (!running_.load(std::memory_order_acquire)) return;
    ScanDirectory(dir + name);
  }
}

bool TTFSMigrateToObjectWorker::IsCandidate(const std::string& path, const std::string& name) const {
  struct stat st;
  // Not following links: a link planted in the folder must not move the
  // file it names (which may lie anywhere) into the cloud.
  if (real_lstat(path.c_str(), &st) != 0 || st.st_nlink != 1) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0) return false;
  if (st.st_size <= minSize_) return false;
  if (IsHiddenTwineName(name)) return false;
  // Each time must lie strictly before the limit: at second 1000 with a minimum age of 100, 899
  // passes and 900 does not.
  const int64_t oldest = NowSeconds() - minAge_;
  return st.st_mtim.tv_sec < oldest && st.st_atim.tv_sec < oldest && st.st_ctim.tv_sec < oldest;
}

// With direct root "/d/" and cloud root "C/", "/d/a/f" at second 1700 becomes "C/a/1700.f" and
// "/d/f" becomes "C/1700.f".
std::string TTFSMigrateToObjectWorker::ObjectUriFor(const std::string& path, int64_t epoch) const {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string uri = cloudRoot_;
  if (dir.size() > directRoot_.size() && dir.compare(0, directRoot_.size(), directRoot_) == 0)
    uri += dir.substr(directRoot_.size());
  return uri + std::to_string(epoch) + "." + name;
}

// Creates each level below the cloud root, parents first: for root "C/", "C/a/b/" makes "C/a",
// then "C/a/b". The argument must end with a slash, or its last level is not made. EEXIST is
// normal, as files share directories.
bool TTFSMigrateToObjectWorker::MakeCloudDirectories(const std::string& uriDirectory) {
  for (size_t slash = uriDirectory.find('/', cloudRoot_.size()); slash != std::string::npos;
       slash = uriDirectory.find('/', slash + 1)) {
    const std::string part = uriDirectory.substr(0, slash);
    if (cloud_->mkdir(CloudPathOf(part).c_str(), 0777) != 0 && errno != EEXIST) {
      CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to create destination path %s errno:%d",
                     part.c_str(), errno);
      return false;
    }
  }
  return true;
}

bool TTFSMigrateToObjectWorker::MigrateFile(const std::string& given) {
  std::string path = given;
  // ObjectUriFor compares the directory with the direct root, so a relative path is made absolute
  // first.
  if (!path.empty() && path[0] != '/') {
    char* cwd = real_get_current_dir_name_with_alloc(malloc);
    if (cwd) path = std::string(cwd) + "/" + path;
    free(cwd);
  }
  CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker trying to migrate %s", path.c_str());
  if (!cloud_) return false;
  // Held to the end: an open in this process during the copy waits and
  // then finds the file in its new form, so none of its writes go to the
  // local file after its bytes were copied.
  auto hold = manager_->HoldIfUnused(path);
  if (!hold) {
    CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker failed to mark %s for miration", path.c_str());
    return false;
  }
  auto chooseUri = [&](const struct stat& st) -> std::string {
    const int64_t epoch = NowSeconds();
    // The exact complement of IsCandidate's access test, on the status read under the lock; the
    // empty URI ends the migration before a shadow or object exists.
    if (st.st_atim.tv_sec >= epoch - minAge_) {
      CloudLogPrintf(LOG_DEBUG, "TTFS: TTFSMigrateToObjectWorker giving up on %s, timestamps changed", path.c_str());
      return "";
    }
    std::string uri = ObjectUriFor(path, epoch);
    if (!MakeCloudDirectories(uri.substr(0, uri.rfind('/') + 1))) return "";
    return uri;
  };
  return MigrateFileToObject(path, chooseUri, *cloud_);
}

}  // namespace twine
