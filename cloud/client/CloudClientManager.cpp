#include "cloud/client/CloudClientManager.h"

#include <utility>

CloudClientManager::CloudClientManager() { clients.max_load_factor(1.0f); }

CloudClientManager::~CloudClientManager() = default;

CLOUDURI CloudClientManager::ParseUri(std::string_view text) {
  return ParseGenericUri(text, SchemeName());
}

CloudClientManager::PosixMode CloudClientManager::GetStoredPosixMode(const std::string&,
                                                                     const Credentials&) {
  return PosixMode::Unset;
}

std::string CloudClientManager::ClientKey(const CLOUDURI& location, bool alternate) const {
  std::string key = location.bucket.empty() ? std::string(kDefaultClientKey) : location.bucket;
  if (alternate) key.insert(0, kAlternateKeyPrefix);
  return key;
}

std::string CloudClientManager::ClientKeyOf(std::string_view text, bool alternate, bool* hasBucket) {
  const CLOUDURI location = ParseUri(text);
  *hasBucket = !location.bucket.empty();
  return ClientKey(location, alternate);
}

bool CloudClientManager::LockIfRunning() {
  if (shuttingDown.load()) return false;
  runMutex.lock();
  return true;
}

void CloudClientManager::Shutdown() {
  if (!LockIfRunning()) return;
  shuttingDown.store(true);
  StopBackgroundThread();
  Unlock();
}

void CloudClientManager::StopBackgroundThread() {
  if (!backgroundThread) return;
  if (waitForLister) {
    if (backgroundThread->joinable()) backgroundThread->join();
    keepRunning.store(false);
  } else {
    keepRunning.store(false);
    if (backgroundThread->joinable()) backgroundThread->join();
  }
  backgroundThread.reset();
}

void CloudClientManager::SetBackgroundThread(std::unique_ptr<std::thread> thread) {
  StopBackgroundThread();
  backgroundThread = std::move(thread);
  keepRunning.store(true);
}

void CloudClientManager::LockBucket(std::string_view path) { SetBucketLocked(path, true); }

void CloudClientManager::UnlockBucket(std::string_view path) { SetBucketLocked(path, false); }

void CloudClientManager::SetBucketLocked(std::string_view path, bool locked) {
  CLOUDURI location = ParseUri(path);
  if (location.bucket.empty()) return;
  RWLockWriteGuard guard(lock);
  if (locked)
    lockedBuckets.insert(location.bucket);
  else
    lockedBuckets.erase(location.bucket);
  auto it = clients.find(location.bucket);
  if (it == clients.end()) return;
  if (locked)
    it->second->SetPosixEnabled();
  else
    it->second->SetPosixDisabled();
}

bool CloudClientManager::DropClient(const std::string& path) {
  const std::string key = ClientKey(ParseUri(path), IsAlternateUri(path));
  RWLockWriteGuard guard(lock);
  unreachable.Forget(key);
  // Holders of the client keep it; only the map's share goes.
  return clients.erase(key) != 0;
}
