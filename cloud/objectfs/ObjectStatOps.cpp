// Status and attribute changes of object-store names: every answer comes from the
// metadata cache's record of the name; a change is written into the
// record, from where the POSIX attribute worker takes it to the bucket.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cache/DiskCacheInstanceManager.h"
#include "clientfs/CloudClientWriteFile.h"
#include "clientfs/InodeNumber.h"
#include "cloud/objectfs/ObjectClientFS.h"
#include "common/Base64.h"
#include "common/Blake3Hash.h"
#include "metadata/AttributeCacheEntry.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "common/SharePersist/SpRecord.h"
#include "metadata/SpPathKeys.h"

namespace {

struct timespec FromMs(uint64_t ms) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return t;
}

struct timespec FromTransport(const CloudList::TransportTime& time) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(time.seconds);
  t.tv_nsec = static_cast<long>(time.nanoseconds);
  return t;
}

// The size in 512-byte blocks, rounded up: the unit of st_blksize, so du
// adds up the sizes of the files (a count by 64 KiB made small files look
// many times their size), and a file being written, counted the same way,
// keeps its count once stored.
blkcnt_t BlocksFor(uint64_t size) { return static_cast<blkcnt_t>((size + 511) / 512); }

// Whether permissions are enforced: modes 2 and 4, and 3 when the process
// switch is on; the permissive modes 5 and 6 are not enforced.
bool PermissionsEnforced(Credentials::PosixMode mode, int posixSwitch) {
  switch (mode) {
    case Credentials::PosixMode::Enabled:
    case Credentials::PosixMode::EnabledWithMetadata:
      return true;
    case Credentials::PosixMode::Unset:
      return posixSwitch > 0;
    default:
      return false;
  }
}

// A folder's link count as a local file system gives it: 2, and one for
// each sub-folder's "..". Only a complete listing the store holds can
// tell; without one the count is 1, which tells programs that walk trees
// (find, fts) that no count is known, rather than one that is too small.
nlink_t FolderLinkCount(CommonCacheMetadata& cache, const std::string& uri) {
  const DirEntriesResult listed = cache.GetDirEntriesWithFetch(uri, nullptr, kReadNeverFetch);
  if (!listed.dirRecord) return 1;
  nlink_t count = 2;
  for (const CloudList::RecordPtr& entry : listed.entries)
    if (entry && entry->kind == CloudList::kDirectory) ++count;
  return count;
}

}  // namespace

uint64_t ObjectClientFS::InodeNumberOf(const CloudList::TransportRecord& record) {
  if (record.kind != CloudList::kDirectory) return record.SortKey();
  // A folder's record time moves whenever a newer entry lands in it, so a
  // number mixed with it would change under programs that compare it (tar
  // takes a changed one for a folder renamed while it extracted): a
  // folder's number is the one kept with its attributes, else its path's.
  const CloudList::TransportStat* block = record.GetStat();
  return block && block->inode != 0 ? block->inode : MakeInodeNumber("", record.path);
}

int ObjectClientFS::stat(const char* path, struct stat* st, bool, bool* enforced) {
  if (!st) {
    errno = EINVAL;
    return -1;
  }
  const int saved = errno;
  std::string uri;
  CLOUDURI cu;
  std::shared_ptr<CloudClient> client;
  if (!ParseWithinLimits(path, &uri, &cu, &client)) return -1;
  return StatParsed(std::move(uri), cu, st, enforced, saved, nullptr, std::move(client));
}

int ObjectClientFS::statLocated(const char* path, const std::string& uri, const CLOUDURI& location,
                                struct stat* st, bool follow, bool* enforced) {
  if (!st || !IsUriTextOf(path, uri)) return stat(path, st, follow, enforced);
  const int saved = errno;
  std::shared_ptr<CloudClient> client;
  if (!WithinLimits(uri, location, &client)) return -1;
  return StatParsed(uri, location, st, enforced, saved, nullptr, std::move(client));
}

int ObjectClientFS::StatParsed(const std::string& given, const CLOUDURI& cu, struct stat* st, bool* enforced, int saved,
                               std::shared_ptr<CloudClient>* clientOut, std::shared_ptr<CloudClient> known,
                               LinkCount links) {
  if (cu.bucket.empty()) {
    // The scheme root holds the buckets; it has no record of its own.
    std::memset(st, 0, sizeof *st);
    st->st_dev = DeviceNumber();
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_blksize = 512;
    return 0;
  }
  // The store keys a bucket by its directory form; any other name is
  // looked up as given, without a copy.
  std::string rootForm;
  if (IsBucketRoot(cu) && given.back() != '/') rootForm = given + '/';
  const std::string& uri = rootForm.empty() ? given : rootForm;
  // A bucket's own stat must not resolve the bucket's POSIX mode.
  std::shared_ptr<CloudClient> client = known ? std::move(known) : CloudClientFor(uri, IsBucketRoot(cu));
  if (!client) {
    errno = ENOENT;
    return -1;
  }
  CommonCacheMetadata& cache = ObjectCache();
  if (enforced) {
    (void)cache.map.LoadPosixSettings();
    *enforced = PermissionsEnforced(client->credentials.posix_mode, cache.map.PosixEnabled());
  }
  StatInfoResult r = cache.GetStatInfo(uri, client, 0);
  if (!r.record && AsksServerWhenMissing(uri)) r = cache.GetStatInfo(uri, client, StatSkipStore);
  if (!r.record) {
    errno = r.flagsOrErrno;
    return -1;
  }
  if (clientOut) *clientOut = client;
  const CloudList::TransportRecord& record = *r.record;
  // Without POSIX handling nothing ever gives a name attributes of its own:
  // the block the store keeps holds only its defaults, so the name shows
  // every permission bit, the caller as owner and the object's time.
  const bool posix = PosixEnabledFor(client->credentials);
  const CloudList::TransportStat* block = posix ? record.GetStat() : nullptr;
  std::memset(st, 0, sizeof *st);
  st->st_dev = DeviceNumber();
  st->st_ino = InodeNumberOf(record);
  st->st_mode = posix ? DefaultModeForRecord(record) : (DefaultModeForRecord(record) & S_IFMT) | 0777;
  st->st_nlink = 1;
  if (CloudList::IsHardLinkOriginal(record.kind)) {
    if (auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(&record))
      st->st_nlink = static_cast<nlink_t>(1 + hard->backLinks.size());
  } else if (posix && S_ISDIR(st->st_mode) && links == LinkCount::kCounted) {
    st->st_nlink = FolderLinkCount(cache, uri);
  }
  st->st_uid = block ? block->uid : getuid();
  st->st_gid = block ? block->gid : getgid();
  st->st_size = static_cast<off_t>(record.size);
  st->st_blksize = 512;
  st->st_blocks = BlocksFor(record.size);
  if (block) {
    st->st_atim = FromTransport(block->atime);
    st->st_mtim = FromTransport(block->mtime);
    if (!TimeIsSet(block->atime.seconds, block->atime.nanoseconds)) st->st_atim = st->st_mtim;
    st->st_ctim = FromTransport(block->ctime);
  } else {
    st->st_atim = st->st_mtim = st->st_ctim = FromMs(record.mtimeMs);
  }
  // Only (0, 0) is "no time": 1970-01-01 00:00:00.5 is one.
  if (st->st_mtim.tv_sec == 0 && st->st_mtim.tv_nsec == 0) st->st_mtim = st->st_ctim;
  errno = saved;
  return 0;
}

bool ObjectClientFS::fileType(const char* path, bool wantFile) {
  const int saved = errno;
  struct stat st;
  if (stat(path, &st, false, nullptr) != 0) return false;
  errno = saved;
  if (wantFile) return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
  return S_ISDIR(st.st_mode);
}

int ObjectClientFS::GetFileSize(const char* path, uint64_t* size) {
  const int saved = errno;
  std::string uri;
  CLOUDURI cu;
  if (!ParseWithinLimits(path, &uri, &cu)) return -1;
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, IsBucketRoot(cu));
  if (!client) {
    errno = ENOENT;
    return -1;
  }
  StatInfoResult r = ObjectCache().GetStatInfo(uri, client, StatSkipStore | StatNoPendingSize);
  if (!r.record) {
    errno = r.flagsOrErrno;
    return -1;
  }
  // A record listed without a stat block carries the size itself.
  const CloudList::TransportStat* block = r.record->GetStat();
  *size = block ? block->size : r.record->size;
  errno = saved;
  return 0;
}

RemoteClientFS::VersionTag ObjectClientFS::GetVersionTag(const char* path) { return VersionTagOf(path, false, nullptr); }

std::string ObjectClientFS::ReadVersionOf(const CloudList::TransportRecord& record) const { return record.etag; }

void ObjectClientFS::FileDiskCacheIdentity() {
  identityRegistration_ = DiskCacheInstanceManager::RegisterEtagFetcher(
      std::string(SchemeName()), [this](const std::string& uri) {
        DiskCacheIdentity identity;
        identity.tag = VersionTagOf(uri.c_str(), true, &identity.etag).text;
        return identity;
      });
}

void ObjectClientFS::WithdrawDiskCacheIdentity() {
  if (identityRegistration_ == 0) return;
  DiskCacheInstanceManager::UnregisterEtagFetcher(std::string(SchemeName()), identityRegistration_);
  identityRegistration_ = 0;
}

RemoteClientFS::VersionTag ObjectClientFS::VersionTagOf(const char* path, bool fresh, std::string* etag) {
  const int saved = errno;
  auto answer = [saved](std::string text, int error) {
    errno = saved;
    return VersionTag{std::move(text), error};
  };
  const std::string uri = ToUriString(path);
  const CLOUDURI cu = ParseUri(uri.c_str());
  if (!CheckPathLimits(cu)) return answer("", ENAMETOOLONG);
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, IsBucketRoot(cu));
  if (!client) return answer("", ENOENT);
  CommonCacheMetadata& cache = ObjectCache();
  // A fresh tag is the listing's own record: the store may still hold the
  // old one (a write of the new one failed or lost to a concurrent one),
  // and a tag made from it would serve the old version's cached bytes.
  StatInfoResult r = cache.GetStatInfo(uri, client, fresh ? StatSkipStore | StatTakeListedRecord : 0);
  if (!r.record) return answer("", r.flagsOrErrno);
  // An ETag older than its validity period may be stale: read it again.
  if (!fresh && r.record->kind == CloudList::kFile &&
      static_cast<int64_t>(NowMs()) - r.updateTimeMs > EtagValidSeconds() * 1000) {
    r = cache.GetStatInfo(uri, client, StatSkipStore);
    if (!r.record) return answer("", r.flagsOrErrno);
  }
  const CloudList::TransportRecord& record = *r.record;
  if (etag) *etag = ReadVersionOf(record);
  std::string text = path ? path : "";
  text += std::to_string(record.size);
  text += record.etag;
  text += std::to_string(record.mtimeMs / 1000);
  text += '.';
  text += std::to_string(record.mtimeMs % 1000);
  Blake3Digest32 digest = Blake3Hash32(text.data(), text.size());
  return answer(Base64EncodeToString(digest.data(), digest.size()), 0);
}

namespace {

// Whether a change asks only for the permission bits and ids a stat shows
// and for no new time.
bool AsksForWhatItShows(const NFSSetAttrib& change, const struct stat& st) {
  return (change.mode == -1 || (static_cast<mode_t>(change.mode) & 07777) == (st.st_mode & 07777)) &&
         (change.uid == -1 || static_cast<uid_t>(change.uid) == st.st_uid) &&
         (change.gid == -1 || static_cast<gid_t>(change.gid) == st.st_gid) && change.mtimeSeconds == -1 &&
         change.atimeSeconds == -1 && change.size == -1;
}

}  // namespace

bool ObjectClientFS::setAttr(const char* path, const NFSSetAttrib& change) {
  if (!path || !*path) {
    errno = EINVAL;
    return false;
  }
  const int saved = errno;
  std::string uri;
  CLOUDURI cu;
  if (!ParseWithinLimits(path, &uri, &cu)) return false;
  // One stat tells a file (or link) from a directory; its client serves
  // the change too.
  struct stat st;
  std::shared_ptr<CloudClient> client;
  const bool found = StatParsed(uri, cu, &st, nullptr, errno, &client, nullptr, LinkCount::kSkipped) == 0;
  uint32_t typeBits = 0;
  if (found && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    typeBits = S_IFREG;
  } else if (found && S_ISDIR(st.st_mode)) {
    typeBits = S_IFDIR;
  } else {
    // A lookup that failed keeps its own error: only an answer without
    // the name is ENOENT.
    if (found) errno = ENOENT;
    return false;
  }
  if (IsBucketRoot(cu)) {
    errno = EPERM;
    return false;
  }
  if (typeBits == S_IFDIR && uri.back() != '/') uri += '/';
  CommonCacheMetadata& cache = ObjectCache();
  bool changed = false;
  if (PosixEnabledFor(client->credentials)) {
    // A time the attribute records cannot hold is refused, not cut.
    if (change.atimeSeconds > kLatestStoredSecond ||
        change.mtimeSeconds > kLatestStoredSecond) {
      errno = EOVERFLOW;
      return false;
    }
    int32_t mode = change.mode;
    if (mode != -1 && (mode & S_IFMT) == 0) mode |= static_cast<int32_t>(typeBits);
    const bool timed = change.mtimeSeconds != -1;
    const bool accessed = change.atimeSeconds != -1;
    changed = mode != -1 || change.uid != -1 || change.gid != -1 || timed || accessed;
    SpPathKeys keys(&cache.map, uri);
    // One record change for mode, owner and time: a new file's cost one
    // write of the shared store, not three.
    if (mode != -1 || change.uid != -1 || change.gid != -1 || timed)
      keys.SetAttributes(mode, change.uid, change.gid, timed ? change.mtimeSeconds : 0,
                         timed ? change.mtimeNanoseconds : 0);
    if (accessed) keys.SetAccessTime(change.atimeSeconds, change.atimeNanoseconds);
    keys.KeepInodeNumber(change.inode);
  }
  if (!changed) {
    // A bucket without POSIX handling keeps no attributes, but a change
    // to what the file already shows changes nothing, and succeeds: git
    // copies its config's mode onto each config.lock it writes.
    if (AsksForWhatItShows(change, st)) {
      errno = saved;
      return true;
    }
    errno = EOPNOTSUPP;
    return false;
  }
  StartAttributeWorker(client->credentials);
  cache.UpdateAttributesForPath(uri, client, "", "", "");
  errno = saved;
  return true;
}

bool ObjectClientFS::pathconf(const char* path, uint64_t* maxPathLength, uint64_t* maxNameLength) {
  *maxPathLength = 1024;
  *maxNameLength = NAME_MAX;
  const int saved = errno;
  std::shared_ptr<CloudClient> client = CloudClientFor(ToUriString(path), false);
  errno = saved;
  if (!client) return false;
  LimitsOf(client->credentials, maxPathLength, maxNameLength);
  return true;
}

void ObjectClientFS::LimitsOf(const Credentials& credentials, uint64_t* maxPathLength, uint64_t* maxNameLength) {
  *maxPathLength = static_cast<uint64_t>(credentials.max_path_size);
  // A bucket may take longer names, but a directory entry holds no more
  // than NAME_MAX bytes: a longer name would be stored and never listed.
  *maxNameLength = std::min<uint64_t>(static_cast<uint64_t>(credentials.max_path_element_size), NAME_MAX);
}

bool ObjectClientFS::truncate(const char* path, int64_t length) {
  if (!path || !*path) {
    errno = EINVAL;
    return false;
  }
  const int saved = errno;
  const std::string uri = ToUriString(path);
  if (!CheckPathLimits(ParseUri(uri.c_str()))) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (uri.back() == '/') {
    errno = EISDIR;
    return false;
  }
  struct stat st;
  if (stat(uri.c_str(), &st, false, nullptr) != 0) return false;  // ENOENT, or the lookup's error
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    errno = ENOENT;
    return false;
  }
  if (!CloudClientFor(uri, false)) {
    errno = EPROTO;
    return false;
  }
  std::unique_ptr<ClientFile> file = open(path, O_WRONLY, 0);
  auto* writer = dynamic_cast<CloudClientWriteFile*>(file.get());
  if (!writer) {
    errno = ENOENT;
    return false;
  }
  errno = saved;
  const bool result = writer->ftruncate(length);
  const int kept = errno;
  (void)writer->close();
  errno = kept;
  return result;
}

int ObjectClientFS::statfs(struct statfs*, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}
