#include "interpose/context/directories/DirectoryListing.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

#include "clientfs/SelectClientFSImpl.h"
#include "common/CloudLog.h"
#include "interpose/context/directories/DirectoryHost.h"

namespace {

constexpr size_t kNameMax = NAME_MAX;
constexpr size_t kHeaderBytes = offsetof(struct dirent64, d_name);
static_assert(offsetof(struct dirent, d_name) == kHeaderBytes);

uint64_t NameInode(const std::string& directory, const char* name) {
  return MakeInodeNumberFromCString(nullptr, directory, name);
}

unsigned char TypeOf(const NFSEntry& entry) {
  switch (entry.attributes ? entry.attributes->type : NFS_NONE) {
    case NFS_DIR:
      return DT_DIR;
    case NFS_LNK:
      return DT_LNK;
    default:
      return DT_REG;
  }
}

// Entries added so far; "." and ".." of a cloud listing stay out of it.
// Only asked whether it holds a name, never walked in order: a hash set
// takes a listing of thousands without a string compare per tree level.
class NameSet {
 public:
  explicit NameSet(DirectoryListing& listing) : listing_(listing) {}
  void Reserve(size_t count) { names_.reserve(count); }
  void Add(uint64_t inode, uint64_t offset, unsigned char type, const char* name) {
    if (!names_.insert(name).second) return;
    listing_.PushEntry(inode, offset, type, name);
  }
  void AddRecord(const struct dirent64& record) {
    if (!names_.insert(record.d_name).second) return;
    listing_.PushEntry(record);
  }
  [[nodiscard]] bool Has(const std::string& name) const { return names_.count(name) != 0; }

 private:
  DirectoryListing& listing_;
  std::unordered_set<std::string> names_;
};

void AddDotEntries(DirectoryHost& host, const RoutingSettings& settings,
                   DirectoryListing& listing) {
  int saved = errno;
  ClientFS& fs = host.Aggregate();
  uint64_t dotOffset = NameInode(listing.path, ".");
  uint64_t dotInode = dotOffset;
  struct stat st;
  if (fs.stat(listing.path.c_str(), &st, false, nullptr) == 0) dotInode = st.st_ino;
  listing.PushEntry(dotInode, dotOffset, DT_DIR, ".");

  ClientFS* parentFs = nullptr;
  std::string parent = host.SelectForOp((listing.path + "..").c_str(), 0, settings.uriMode,
                                        settings.cloud, &parentFs);
  if (!parent.empty() && parent.back() != '/') parent.push_back('/');
  uint64_t dotDotOffset = NameInode(listing.path, "..");
  uint64_t dotDotInode = dotInode;
  if (!parent.empty())
    dotDotInode = fs.stat(parent.c_str(), &st, false, nullptr) == 0 ? st.st_ino : dotDotOffset;
  listing.PushEntry(dotDotInode, dotDotOffset, DT_DIR, "..");
  errno = saved;
}

void ApplyTwineNames(DirectoryHost& host, DirectoryListing& listing) {
  listing.KeepEntries([&](struct dirent64& record) {
    if (host.IsHiddenListingName(record.d_name)) return false;
    std::string plain;
    // Only ever shorter: the record has room for it.
    if (host.StripMarkerPrefix(record.d_name, &plain) && plain.size() <= std::strlen(record.d_name)) {
      std::memcpy(record.d_name, plain.c_str(), plain.size() + 1);
    }
    return true;
  });
}

// A directory entry holds at most kNameMax bytes of name; an object that
// another client stored under a longer name cannot be listed. It is left
// out, and said in the log the first time a listing meets it, so that
// repeated listings of the folder do not fill the log.
void NoteUnlistableName(const std::string& directory, const std::string& name) {
  static auto* mutex = new std::mutex();                   // lives for the process
  static auto* reported = new std::set<std::string>();     // lives for the process
  {
    std::lock_guard<std::mutex> lock(*mutex);
    if (!reported->insert(directory + "/" + name).second) return;
  }
  CloudLogPrintf(LOG_WARNING, "listing of %s leaves out an entry whose name is %zu bytes long (longest %zu): %.64s...",
                 directory.c_str(), name.size(), kNameMax, name.c_str());
}

}  // namespace

size_t RecordBytes(const struct dirent64& record) {
  return kHeaderBytes + std::strlen(record.d_name) + 1;
}

namespace {

constexpr size_t kWordBytes = sizeof(uint64_t);
constexpr size_t kTailWords = sizeof(struct dirent64) / kWordBytes;
static_assert(sizeof(struct dirent64) % kWordBytes == 0);

// Words of a record whose name is `nameLength` bytes, its NUL included.
size_t RecordWords(size_t nameLength) {
  return (kHeaderBytes + nameLength + 1 + kWordBytes - 1) / kWordBytes;
}

}  // namespace

void DirectoryListing::Reserve(size_t count, size_t nameBytes) {
  const size_t used = starts_.empty() ? 0 : words_.size() - kTailWords;
  words_.reserve(used + count * RecordWords(0) + nameBytes / kWordBytes + count + kTailWords);
  starts_.reserve(starts_.size() + count);
}

struct dirent64& DirectoryListing::AppendRecord(size_t nameLength) {
  // The zeros after the last record become the new record's start.
  const size_t start = starts_.empty() ? 0 : words_.size() - kTailWords;
  words_.resize(start + RecordWords(nameLength) + kTailWords);  // new words are zero
  starts_.push_back(static_cast<uint32_t>(start));
  struct dirent64& record = *reinterpret_cast<struct dirent64*>(&words_[start]);
  record.d_reclen = sizeof record;
  return record;
}

void DirectoryListing::PushEntry(const struct dirent64& record) {
  // Only up to the name's end: a record of the C library's stream is as
  // long as its name, and the stream's buffer may end right after it.
  const size_t length = strnlen(record.d_name, kNameMax);
  struct dirent64& copy = AppendRecord(length);
  std::memcpy(&copy, &record, kHeaderBytes);
  std::memcpy(copy.d_name, record.d_name, length);
  copy.d_reclen = sizeof copy;
}

void DirectoryListing::PushEntry(uint64_t inode, uint64_t offset, unsigned char type,
                                 const char* name) {
  const size_t length = strnlen(name, kNameMax);
  struct dirent64& record = AppendRecord(length);
  record.d_ino = inode;
  record.d_off = static_cast<off64_t>(offset);
  record.d_type = type;
  std::memcpy(record.d_name, name, length);
}

void BuildDirectoryListing(DirectoryHost& host, DIR* real, const DirEntryList* entries,
                           DirectoryListing& listing) {
  RoutingSettings settings = host.Settings();
  NameSet names(listing);
  const int group = listing.kind & ~0xffff;

  // Above the virtual root: the next component of the root's path. The
  // root's own name comes last unless a real entry has it already.
  std::string pending;
  if (group == kListingAboveRoot && settings.cloud) {
    const std::string& root =
        settings.cloudRootLocal.empty() ? settings.cloudRoot : settings.cloudRootLocal;
    size_t from = static_cast<size_t>(listing.kind & 0xffff);
    std::string rest = from < root.size() ? root.substr(from) : std::string();
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      pending = rest.substr(0, slash);
    } else if (settings.cloudRootOverMode == 0) {
      pending = rest;
    } else if (!rest.empty()) {
      uint64_t code = NameInode("", rest.c_str());
      names.Add(code, code, DT_DIR, rest.c_str());
    }
  }

  if (listing.kind == kListingRoot) {
    for (const auto& [fs, scheme] : host.Router().ListEnabledSchemes()) {
      if (!fs || !fs->fileType("", false)) continue;
      std::string name(scheme);
      uint64_t code = NameInode("", name.c_str());
      names.Add(code, code, DT_DIR, name.c_str());
    }
  }

  if (real) {
    while (struct dirent64* record = host.RealReaddir(real)) names.AddRecord(*record);
  } else {
    // Room for every entry at once: a listing of thousands grown by
    // doubling copied and touched twice the pages it ends up in.
    // "." and "..", and a name above the virtual root, come beside them.
    size_t nameBytes = 0;
    if (entries)
      for (const auto& entry : *entries) nameBytes += entry ? entry->name.size() : 0;
    listing.Reserve((entries ? entries->size() : 0) + 3, nameBytes + kNameMax);
    if (entries) names.Reserve(entries->size() + 1);
    AddDotEntries(host, settings, listing);
    if (entries) {
      for (const auto& entry : *entries) {
        if (!entry) continue;
        if (entry->name.size() > kNameMax) {
          NoteUnlistableName(listing.path, entry->name);
          continue;
        }
        // "." and ".." are synthesized above; a back end that lists them
        // too (a local directory behind a test back end) must not show
        // them twice.
        if (entry->name == "." || entry->name == "..") continue;
        names.Add(entry->fileid, entry->cookie, TypeOf(*entry), entry->name.c_str());
      }
    }
  }

  if (!pending.empty() && !names.Has(pending)) {
    uint64_t code = NameInode("", pending.c_str());
    names.Add(code, code, DT_DIR, pending.c_str());
  }
  listing.position = 0;
  if (listing.kind == kListingTwine) ApplyTwineNames(host, listing);
}
