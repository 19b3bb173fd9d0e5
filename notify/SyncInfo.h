// The per-bucket sync-info object and what is derived from it: the channel
// hash of a folder (GetHashSeed) and the bucket's encryption key
// (DeriveEncryptionKey). The object, "<bucket>/.\U000FBF80/N/.lumavault.sync",
// holds 65 bytes: the hash salt and the key seed as 32 hex digits each,
// joined by one separator. The first client that finds it missing creates
// it (conditionally where the bucket allows); everyone else reads it.
//
// The object is reached through a SyncInfoStore: S3SyncInfoStore in the
// process, a fake in tests. SyncInfoCache keeps what was read per bucket for
// the life of the process; any thread may call; reads and creates of the
// cloud run one at a time per process (they block on the network).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "metadata/SyncInfoRecord.h"

// The object's key below a bucket URI ("s3://b" or "s3://b/").
[[nodiscard]] std::string SyncInfoObjectUri(const std::string& bucketUri);

class SyncInfoStore {
 public:
  struct ReadResult {
    int error = 0;  // 0, ENOENT when the object does not exist, else another errno
    std::string content;
  };
  virtual ~SyncInfoStore() = default;
  // False when the bucket has no usable client: no read, no create.
  [[nodiscard]] virtual bool Available(const std::string& objectUri) = 0;
  [[nodiscard]] virtual ReadResult Read(const std::string& objectUri) = 0;
  // 0, or an errno (EEXIST when ifAbsent found an object).
  [[nodiscard]] virtual int Create(const std::string& objectUri, const std::string& content, bool ifAbsent) = 0;
  // Whether the bucket honours conditional creates.
  [[nodiscard]] virtual bool WriteCondition(const std::string& objectUri) = 0;
  // The pause before reading again after a lost creation race.
  virtual void PauseBeforeReread() = 0;
};

class S3ClientManager;
// Through an S3 client manager (null: the process's), whatever the
// location's scheme.
[[nodiscard]] std::unique_ptr<SyncInfoStore> MakeS3SyncInfoStore(S3ClientManager* manager = nullptr);

class SyncInfoCache {
 public:
  explicit SyncInfoCache(std::unique_ptr<SyncInfoStore> store) : store_(std::move(store)) {}
  // The bucket's record: cached, read, or created. Empty on failure (not
  // cached, so the next call tries again).
  [[nodiscard]] SyncInfoRecord GetSyncInfo(const std::string& bucketUri);

 private:
  std::unique_ptr<SyncInfoStore> store_;
  std::mutex mapMutex_;
  std::map<std::string, SyncInfoRecord> records_;  // guarded by mapMutex_
  std::mutex creationMutex_;  // held across one bucket's cloud reads and creates; before mapMutex_
};

// The process's cache (over S3SyncInfoStore), made on first use.
[[nodiscard]] SyncInfoCache& SyncInfoCacheInst();
// A forked child: the parent's cache (its locks may be held) is abandoned.
void SyncInfoCacheResetInChild();

// (channel hash as 64 hex digits, 16-byte key seed); both empty on failure.
[[nodiscard]] std::pair<std::string, std::string> GetHashSeed(SyncInfoCache& cache, const std::string& bucketPart,
                                                              const std::string& pathPart);
// SHA-256 of the seed and the bucket part: the bucket's 32-byte key. Throws
// std::runtime_error "Incorrect encryption key inputs" for an empty bucket
// part or a seed that is not 16 bytes.
[[nodiscard]] std::string DeriveEncryptionKey(const std::string& bucketPart, const std::string& seed);
