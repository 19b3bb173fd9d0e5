// The sync-info cache and the hash and key derived from its records.
#include "notify/SyncInfo.h"

#include <errno.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "cloud/http/Digest.h"
#include "common/CloudLog.h"
#include "notify/NotificationRandom.h"
#include "notify/NotificationUri.h"
#include "notify/WireFormat.h"

namespace {

// Decode slices at fixed offsets, so GetSyncInfo compares the size with this first: 32 digits, one
// separator, 32 digits.
constexpr size_t kObjectLength = 65;

// The byte at offset 32 is skipped unread, so the kind of separator does not matter. Content
// shorter than 33 bytes would make the second substr throw.
SyncInfoRecord Decode(const std::string& content) {
  SyncInfoRecord r;
  r.hashInput = HexDecode(content.substr(0, 32));
  r.seed = HexDecode(content.substr(33, 32));
  return r;
}

// SHA-256 of the concatenated parts; empty when a digest step fails (the
// step's text is logged with the caller's suffix).
std::string Sha256(std::initializer_list<const std::string*> parts, const char* suffix) {
  // The mutex is not recursive, so a caller must not already hold it.
  std::lock_guard<std::mutex> crypto(NotifyCryptoMutex());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) {
    CloudLogPrintf(LOG_WARNING, "Failed to create digest context%s", suffix);
    return {};
  }
  std::string out;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    CloudLogPrintf(LOG_WARNING, "Failed to initialize digest%s", suffix);
  } else {
    bool ok = true;
    for (const std::string* p : parts) ok = ok && EVP_DigestUpdate(ctx, p->data(), p->size()) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok) {
      CloudLogPrintf(LOG_WARNING, "Failed to update digest%s", suffix);
    } else if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
      CloudLogPrintf(LOG_WARNING, "Failed to finalize digest%s", suffix);
    } else {
      out.assign(reinterpret_cast<char*>(digest), length);
    }
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

SyncInfoCache* g_cache = nullptr;
// A once_flag can be neither copied nor reset, so it sits behind a pointer that a forked child can
// swap for a new one.
std::once_flag* g_cacheOnce = new std::once_flag;

}  // namespace

std::string SyncInfoObjectUri(const std::string& bucketUri) {
  std::string uri = bucketUri;
  if (uri.empty() || uri.back() != '/') uri += '/';
  return uri + ".\xF3\xBB\xBE\x80/N/.lumavault.sync";
}

SyncInfoRecord SyncInfoCache::GetSyncInfo(const std::string& bucketUri) {
  {
    std::lock_guard<std::mutex> hold(mapMutex_);
    auto it = records_.find(bucketUri);
    if (it != records_.end()) {
      CloudLogPrintf(LOG_TRACE, "Using cached sync info for bucket: %s", bucketUri.c_str());
      return it->second;
    }
  }
  std::lock_guard<std::mutex> creating(creationMutex_);
  {
    std::lock_guard<std::mutex> hold(mapMutex_);
    auto it = records_.find(bucketUri);
    if (it != records_.end()) {
      CloudLogPrintf(LOG_TRACE, "Using cached sync info for bucket: %s (after lock)", bucketUri.c_str());
      return it->second;
    }
  }
  const std::string object = SyncInfoObjectUri(bucketUri);
  if (!store_->Available(object)) {
    CloudLogPrintf(LOG_DEBUG, "Notification hash: No S3 client available for bucket: %s", bucketUri.c_str());
    return {};
  }
  SyncInfoRecord record;
  SyncInfoStore::ReadResult read = store_->Read(object);
  bool create = false;
  if (read.error == 0 && read.content.size() == kObjectLength) {
    record = Decode(read.content);
    CloudLogPrintf(LOG_DEV, "Retrieved existing sync info for bucket: %s", bucketUri.c_str());
  } else if (read.error == 0) {
    CloudLogPrintf(LOG_WARNING, "Sync info malformed, expected length %zu, got %zu", kObjectLength,
                   read.content.size());
    create = true;
  } else {
    // Only a missing object may be created: after a refused or failed read
    // the object may well exist, and writing new values would cut this
    // bucket's other machines off from every message.
    create = read.error == ENOENT;
  }
  if (create) {
    const std::string salt = RandomHex(16);
    const std::string seed = RandomHex(16);
    const bool conditional = store_->WriteCondition(object);
    if (store_->Create(object, salt + "_" + seed, conditional) == 0) {
      record.hashInput = HexDecode(salt);
      record.seed = HexDecode(seed);
      CloudLogPrintf(LOG_DEV, "Created new sync info for bucket: %s", bucketUri.c_str());
    } else if (conditional) {
      // Any failed conditional create leads here, not just EEXIST. If another machine won, its
      // values must be adopted: a salt of our own would give channel hashes that the others do not
      // use.
      CloudLogPrintf(LOG_DEV, "Concurrent creation detected, reading sync info again");
      store_->PauseBeforeReread();
      SyncInfoStore::ReadResult again = store_->Read(object);
      if (again.error == 0 && again.content.size() == kObjectLength) {
        record = Decode(again.content);
      } else {
        CloudLogPrintf(LOG_WARNING, "Failed to read sync info after creation attempt: %s", object.c_str());
      }
    } else {
      CloudLogPrintf(LOG_WARNING, "Failed to create sync info file in S3: %s", object.c_str());
    }
  }
  // The record is still empty after a refused read, a failed create or a failed second read.
  // Returning before the map is touched keeps the failure out of the cache.
  if (record.hashInput.empty() || record.seed.empty()) {
    CloudLogPrintf(LOG_WARNING, "Failed to generate sync info for bucket: %s", bucketUri.c_str());
    return {};
  }
  std::lock_guard<std::mutex> hold(mapMutex_);
  records_[bucketUri] = record;
  return record;
}

SyncInfoCache& SyncInfoCacheInst() {
  std::call_once(*g_cacheOnce, [] { g_cache = new SyncInfoCache(MakeS3SyncInfoStore()); });
  return *g_cache;
}

// The old cache and flag are left allocated, since destroying a mutex that is held is undefined.
// Both pointers are written without a lock, so this must run before other threads of the child use
// the cache.
void SyncInfoCacheResetInChild() {
  g_cache = nullptr;
  g_cacheOnce = new std::once_flag;
}

// Hashes the salt, the bucket part and the path part in this order, which must stay fixed for
// machines to arrive at the same channel. The seed is handed on as stored and does not enter the
// hash.
std::pair<std::string, std::string> GetHashSeed(SyncInfoCache& cache, const std::string& bucketPart,
                                                const std::string& pathPart) {
  if (bucketPart.empty()) {
    CloudLogPrintf(LOG_WARNING, "GetHashSeed called with empty bucket_uri");
    return {};
  }
  SyncInfoRecord record = cache.GetSyncInfo(bucketPart);
  if (record.hashInput.empty()) {
    CloudLogPrintf(LOG_WARNING, "Failed to retrieve sync info for bucket: %s", bucketPart.c_str());
    return {};
  }
  std::string digest = Sha256({&record.hashInput, &bucketPart, &pathPart}, " in GetHashSeed");
  if (digest.empty()) return {};
  return {tavo::http::HexLower(digest), record.seed};
}

// A failed digest is returned as an empty string, not thrown; EncryptEvents and DecryptOrThrow
// then refuse it, as they accept only 32-byte keys.
std::string DeriveEncryptionKey(const std::string& bucketPart, const std::string& seed) {
  if (bucketPart.empty() || seed.size() != 16) throw std::runtime_error("Incorrect encryption key inputs");
  return Sha256({&seed, &bucketPart}, "");
}
