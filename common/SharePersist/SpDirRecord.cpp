// Sizing, building, copying and checking directory records.
#include "common/SharePersist/SpDirRecord.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "common/SharePersist/SpRecordTracking.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// These offsets are a storage format that other processes and builds read in the same database, so
// a moved field must fail to compile rather than misread existing records.
static_assert(offsetof(SpDirRecord, detailLevel) == 24);
static_assert(offsetof(SpDirRecord, ownerPid) == 28);
static_assert(offsetof(SpDirRecord, writerLock) == 32);
static_assert(offsetof(SpDirRecord, nameBlocks) == 33);
static_assert(offsetof(SpDirRecord, dirEntriesCount) == 36);
static_assert(offsetof(SpDirRecord, cloudTimeMs) == 40);
static_assert(offsetof(SpDirRecord, updateTimeMs) == 48);
static_assert(offsetof(SpDirRecord, stat) == 56);
static_assert(sizeof(SpDirRecord) == 136);
#pragma GCC diagnostic pop

namespace {

constexpr uint64_t kMarker = 0xbaadf00d;
// Hints from this value up are commands about the entry count; smaller ones are growth amounts.
// WantedEntries and New both branch on it.
constexpr uint64_t kHintInstruction = uint64_t{1} << 60;

// The cast is unchecked: the SpRecordBase helpers below may be called only on directory records.
const SpDirRecord* Dir(const SpRecordBase* r) { return static_cast<const SpDirRecord*>(r); }

size_t Len(const char* s) { return s ? std::strlen(s) : 0; }

// maxRecordSize must be set before this runs, because it places the marker. The size is repeated
// beside it so that verify notices a size that changed without its marker.
void WriteMarker(SpDirRecord* r) {
  auto* end = reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(r) + r->maxRecordSize - 16);
  end[0] = kMarker;
  end[1] = r->maxRecordSize;
}

// Bytes of the entry area.
size_t EntryBytes(const SpRecordBase* r) { return size_t{16} * r->EntryCapacity(); }

// Length of the link data (target and back-link list with their NULs),
// bounded by the entry area.
size_t LinkDataLength(const SpDirRecord* r) {
  // The entry area holds the target, then the back-links, then an empty string as the end. Target
  // "a/b" with one link "x" takes 4 + 2 + 1 = 7 bytes; without links it takes 5.
  const char* p = reinterpret_cast<const char*>(r->Entries());
  size_t cap = EntryBytes(r);
  size_t n = strnlen(p, cap);
  if (n == cap) return cap;
  size_t pos = n + 1;
  while (pos < cap) {
    size_t len = strnlen(p + pos, cap - pos);
    pos += len + 1;
    if (len == 0) break;
  }
  // A last string without a NUL pushes pos to cap + 1, hence the clamp.
  return pos < cap ? pos : cap;
}

}  // namespace

// With no target this is an empty string, not null: the name area has room for both NULs and Init
// zeroes it.
const char* SpDirRecord::Target() const { return Path() + std::strlen(Path()) + 1; }

// The sum is 136 header bytes, the name blocks, 16 bytes per entry and 16 for the marker. With n =
// 20, t = 0 and 2 entries: 53 rounds down to 48, plus 168 gives 216, which is 136 + 32 + 32 + 16.
// It must agree with NameBlocks and EntryCapacity, which split the same bytes.
uint32_t SpDirRecord::RecordSize(size_t n, size_t t, uint64_t entries) {
  return static_cast<uint32_t>(((n + t + 16 * entries + 1) & ~uint64_t{15}) + 168);
}

// Rounds n + t + 2 bytes, both NULs included, up to whole blocks: n = 20 and t = 0 need 22 bytes,
// so 2 blocks.
uint32_t SpDirRecord::NameBlocks(size_t n, size_t t) { return static_cast<uint32_t>(((n + t + 1) >> 4) + 1); }

uint64_t SpDirRecord::WantedEntries(uint64_t c, uint64_t h) {
  if (h >= kHintInstruction) {
    uint64_t k = h & (kHintInstruction - 1);
    // Shrinking stops at 0 instead of wrapping. Bit 62 is tested before bit 61, so it wins if both
    // are set.
    if (h & (uint64_t{1} << 62)) return c > k ? c - k : 0;
    if (h & (uint64_t{1} << 61)) return c + k;
    return k;
  }
  // An empty record stays without entries whatever growth hint is given; only a command hint can
  // give it room.
  if (c == 0 || h == 0) return c;
  // Small counts grow by one, whatever the hint: 5 entries with hint 10 give 6. From 50 entries
  // the hint is a percentage, so 200 with hint 10 give 220. Between these it is added, so 30 with
  // hint 10 give 40.
  if (c < 20 && h < 20) return c + 1;
  if (c >= 50) return c + c * h / 100;
  return c + h;
}

// The buffer must hold RecordSize bytes for the same arguments, and the names must fit 255 blocks,
// since the block count is stored in one byte. Allocate checks that limit before it calls this.
void SpDirRecord::Init(void* buffer, uint64_t transId, const char* path, const char* target, uint64_t entries,
                       uint64_t hint, int ownerPid) {
  const size_t n = Len(path), t = Len(target);
  const uint64_t wanted = WantedEntries(entries, hint);
  const uint32_t size = RecordSize(n, t, wanted);
  // Zeroing supplies the NULs after path and target, which are copied without them, and leaves
  // flags and entry count at 0.
  std::memset(buffer, 0, size);
  auto* r = static_cast<SpDirRecord*>(buffer);
  r->objectClass = kClass;
  r->maxRecordSize = size;
  r->preparePgTransID = transId;
  r->expiry = NowMs() + ExpiryPeriodMs(100);
  r->ownerPid = ownerPid != 0 ? ownerPid : getpid();
  r->nameBlocks = static_cast<uint8_t>(NameBlocks(n, t));
  r->cloudTimeMs = NowMs();
  char* names = reinterpret_cast<char*>(r) + kNameOffset;
  if (n) std::memcpy(names, path, n);
  if (t) std::memcpy(names + n + 1, target, t);
  // A trailing '/' in the path is what marks a directory here; New later overwrites this with the
  // source's stat block.
  r->stat.mode = (n > 0 && path[n - 1] == '/') ? S_IFDIR : S_IFREG;
  WriteMarker(r);
}

SpDirRecord* SpDirRecord::Allocate(uint64_t transId, const char* path, const char* target, uint64_t entries,
                                   uint64_t hint, int ownerPid) {
  const size_t n = Len(path), t = Len(target);
  // A name area longer than 255 blocks cannot be described by the N byte.
  if (NameBlocks(n, t) > 255) return nullptr;
  const uint32_t size = RecordSize(n, t, WantedEntries(entries, hint));
  void* buffer = PrivateCalloc(1, (size + 7) & ~7u);
  if (!buffer) return nullptr;
  Init(buffer, transId, path, target, entries, hint, ownerPid);
  return static_cast<SpDirRecord*>(buffer);
}

void FreeRecordBuffer::operator()(void* record) const { PrivateFree(record); }

// Builds a fresh record through Allocate and then carries the source's attributes over, including
// its owner pid and lock bit, so the copy keeps the source's owner and not the calling process.
// The transaction id and expiry are new.
SpDirRecord* SpDirRecord::New(uint64_t transId, const SpDirRecord* src, const char* path, const char* target,
                              uint64_t hint) {
  const bool renamed = std::strcmp(path ? path : "", src->Path()) != 0;
  src->verify(renamed ? "SpDirRecord::New source copy - name changed" : "SpDirRecord::New source copy", {});
  uint64_t entries = src->dirEntriesCount;
  // An empty directory copied under its own path counts as one entry, so that growth hints have
  // something to grow: hint 0 gives 1 slot, hint 10 gives 2. Command hints already say what they
  // want and are left alone.
  if (entries == 0 && !renamed && hint < kHintInstruction) entries = S_ISDIR(src->stat.mode) ? 1 : 0;
  SpDirRecord* r = Allocate(transId, path, target, entries, hint);
  if (!r) return nullptr;
  r->stat = src->stat;
  r->cloudTimeMs = src->cloudTimeMs;
  r->updateTimeMs = src->updateTimeMs;
  r->ownerPid = src->ownerPid;
  r->writerLock = src->writerLock & 1;
  // No entries are copied here, so the listing cannot be called complete. CopyWithRoom puts the
  // full flag word back after it has filled the entries.
  r->detailLevel = src->Flags() & ~kSpDirComplete;
  if (r->EntryCapacity() >= 1) std::memset(r->Entries(), 0, 16);
  r->verify(renamed ? "SpDirRecord::New after copy - name changed" : "SpDirRecord::New after copy", {});
  return r;
}

SpDirRecord* SpDirRecord::CopyWithRoom(uint64_t transId, const SpDirRecord* src, uint64_t hint) {
  const bool isLink = S_ISLNK(src->stat.mode) || (src->Flags() & kSpLinkFlags);
  const size_t linkBytes = isLink && src->dirEntriesCount == 0 ? LinkDataLength(src) : 0;
  SpDirRecord* r = New(transId, src, src->Path(), src->Target(), hint);
  // Link data needs room of its own, which the hint alone may not give:
  // size the copy to hold it rather than write past the entry area.
  if (r && linkBytes > EntryBytes(r)) {
    // The second try asks for an exact slot count: 40 bytes of link data become (40 + 15) / 16 = 3
    // slots, or 48 bytes.
    PrivateFree(r);
    r = New(transId, src, src->Path(), src->Target(), kHintInstruction + (linkBytes + 15) / 16);
  }
  if (!r) return nullptr;
  if (src->dirEntriesCount > 0) {
    // A shrinking hint may leave less room than the source uses: keep what fits.
    uint32_t n = std::min<uint32_t>(src->dirEntriesCount, r->EntryCapacity());
    std::memcpy(r->Entries(), src->Entries(), size_t{16} * n);
    r->dirEntriesCount = n;
  } else if (S_ISLNK(src->stat.mode)) {
    size_t n = std::min(linkBytes, EntryBytes(r));
    std::memcpy(r->Entries(), src->Entries(), n);
  } else if (src->Flags() & kSpLinkFlags) {
    if (r->EntryCapacity() >= 1) std::memset(r->Entries(), 0, 16);
  }
  // Set last, because New cleared kSpDirComplete.
  r->detailLevel = src->Flags();
  if (src->dirEntriesCount > 0 || S_ISDIR(src->stat.mode)) r->verify("SpDirRecord::New after copy dir", {});
  return r;
}

// Checks the block count, path, entry count and end marker against maxRecordSize. Its own findings
// are printed, not returned, so callers carry on with the record either way.
void SpDirRecord::verify(const char* tag, const SpKey128& key) const {
  const char* base = reinterpret_cast<const char*>(this);
  const size_t size = maxRecordSize;
  const size_t nameBytes = size_t{16} * nameBlocks;
  const size_t pathLen = strnlen(Path(), nameBytes);
  // The later checks compute addresses from size and nameBlocks, so a record whose size cannot
  // hold them ends the check here.
  if (size < 168 || kNameOffset + nameBytes + 16 > size) {
    real_fprintf(stderr, "SpDirRecord::verify(%s) record size %zu too small for %u name blocks\n", tag, size,
                 nameBlocks);
    return;
  }
  if (pathLen >= nameBytes) {
    std::string valid(Path(), nameBytes);
    real_fprintf(stderr,
                 "SpDirRecord::verify(%s) endName > (const char*)dirEnts - dirEnts start = %u * 16 = %zu strlen = "
                 "%zu Valid name part = '%s'\n",
                 tag, nameBlocks, nameBytes, strnlen(Path(), size - kNameOffset), valid.c_str());
  }
  if (IsTrackedPath(pathLen < nameBytes ? Path() : nullptr)) DumpTracking((std::string("verify - ") + tag).c_str());
  // The path is examined only when the caller gives a nonzero key and the path ends inside the
  // name area.
  if (!key.IsZero() && pathLen < nameBytes) CheckRecordPath(Path(), "verify");
  const uint32_t capacity = EntryCapacity();
  if (dirEntriesCount > capacity)
    real_fprintf(stderr, "SpDirRecord::verify(%s) dirEntriesCount() %u overflowed dirEntriesCapacity() %u\n", tag,
                 dirEntriesCount, capacity);
  const char* lastEntry = base + kNameOffset + nameBytes + size_t{16} * (dirEntriesCount + 1);
  const char* endRecord = base + size;  // the marker is the "+1" slot
  if (lastEntry > endRecord)
    real_fprintf(stderr,
                 "SpDirRecord::verify(%s) Unexpected the address of the last dir entry is too high. "
                 "dirEnts+dirEntriesCount()+1=%p endRecord %p\n",
                 tag, static_cast<const void*>(lastEntry), static_cast<const void*>(endRecord));
  uint64_t marker[2];
  std::memcpy(marker, endRecord - 16, sizeof marker);
  if (marker[0] != kMarker || marker[1] != size)
    real_fprintf(stderr,
                 "SpDirRecord::verify(%s) BAADFOOD marker stomped? %llx record size mismatch? maxRecordSize %zu"
                 "BAADFOOD repeat %llu\n",
                 tag, static_cast<unsigned long long>(marker[0]), size, static_cast<unsigned long long>(marker[1]));
}

// ---- SpRecordBase helpers of directory records ----

uint32_t SpRecordBase::EntryCapacity() const {
  // The 152 is the 136 bytes before the names plus the 16-byte marker: size 216 with 2 name blocks
  // leaves 32 bytes, or 2 entries. The arithmetic is signed so that a size too small for its name
  // blocks gives 0 instead of a huge count.
  const auto* r = Dir(this);
  int64_t bytes = static_cast<int64_t>(maxRecordSize) - 16 * r->nameBlocks - 152;
  return bytes > 0 ? static_cast<uint32_t>(bytes / 16) : 0;
}

const char* SpRecordBase::LinkTarget() const {
  const auto* r = Dir(this);
  uint32_t f = r->Flags();
  // Either hard-link flag is enough, but kSpSymlink counts only when the stat block also says
  // symbolic link.
  bool link = (f & (kSpHardlink | kSpHardOriginal)) || ((f & kSpSymlink) && S_ISLNK(r->stat.mode));
  if (!link || EntryCapacity() == 0) return nullptr;
  const char* p = reinterpret_cast<const char*>(r->Entries());
  // The result points into the record and changes with its entry area. Text without a NUL inside
  // that area gives null.
  return strnlen(p, EntryBytes(this)) < EntryBytes(this) ? p : nullptr;
}

std::vector<std::string> SpRecordBase::BackLinks() const {
  std::vector<std::string> links;
  const auto* r = Dir(this);
  if (!(r->Flags() & kSpLinkFlags) || EntryCapacity() == 0) return links;
  const char* p = reinterpret_cast<const char*>(r->Entries());
  const size_t cap = EntryBytes(this);
  // Skips the target. If the target has no NUL, pos passes cap and the list is empty.
  size_t pos = strnlen(p, cap) + 1;
  while (pos < cap) {
    size_t len = strnlen(p + pos, cap - pos);
    // An empty string ends the list; one cut off by the end of the area is dropped.
    if (len == 0 || pos + len >= cap) break;
    links.emplace_back(p + pos, len);
    pos += len + 1;
  }
  return links;
}

namespace {
// target NUL link NUL ... NUL, or empty when it does not fit cap bytes.
std::string LinkData(const std::string& target, const std::vector<std::string>& links, size_t cap, bool* fits) {
  // The text is returned whole even when it exceeds cap, so callers must test *fits before copying
  // it.
  std::string data = target;
  data += '\0';
  for (const auto& l : links) {
    data += l;
    data += '\0';
  }
  data += '\0';
  *fits = data.size() <= cap;
  return data;
}
}  // namespace

bool SpRecordBase::SetLinkTarget(const char* text) {
  auto* r = static_cast<SpDirRecord*>(this);
  uint32_t f = r->Flags();
  if (!(f & kSpLinkFlags)) return false;
  const char* current = LinkTarget();
  std::string newTarget = text ? text : "";
  if ((f & kSpHardOriginal) && current && newTarget == current) return true;
  // An empty target on anything but a hard-link original means it is no longer a symbolic link:
  // the flag goes first, then the first slot is zeroed so that no old text remains there.
  if (newTarget.empty() && !(f & kSpHardOriginal)) {
    __atomic_and_fetch(&r->detailLevel, ~uint32_t{kSpSymlink}, __ATOMIC_ACQ_REL);
    if (EntryCapacity() >= 1) std::memset(r->Entries(), 0, 16);
    return true;
  }
  bool fits;
  // The existing back-links are read from the very area about to be overwritten, so the new
  // contents are assembled in a separate string first.
  std::string data = LinkData(newTarget, BackLinks(), EntryBytes(this), &fits);
  // The caller sizes the record first; a target that still does not fit is
  // refused rather than written past the entry area.
  if (fits) std::memcpy(r->Entries(), data.data(), data.size());
  return true;
}

// Replaces the whole list and keeps the target. On false the record is unchanged. A link must not
// be empty, as BackLinks would take it for the end of the list.
bool SpRecordBase::SetBackLinks(const std::vector<std::string>& links) {
  auto* r = static_cast<SpDirRecord*>(this);
  if (!(r->Flags() & kSpHardOriginal)) return false;
  const char* current = LinkTarget();
  bool fits;
  std::string data = LinkData(current ? current : "", links, EntryBytes(this), &fits);
  if (!fits) return false;
  std::memcpy(r->Entries(), data.data(), data.size());
  return true;
}

// Returns -1 when kSpInjected is not set, 0 when the owner process is alive and 1 when it is gone.
int SpRecordBase::LockOwnerState() const {
  const auto* r = Dir(this);
  if (!(r->Flags() & kSpInjected)) return -1;
  return IsProcessAlive(__atomic_load_n(&r->ownerPid, __ATOMIC_ACQUIRE)) ? 0 : 1;
}

// Returns the state found before clearing, so 1 means a lock was removed by this call; a live
// owner's lock is left alone.
int SpRecordBase::ClearStaleLock() {
  int state = LockOwnerState();
  if (state == 1) {
    auto* r = static_cast<SpDirRecord*>(this);
    __atomic_store_n(&r->ownerPid, 0, __ATOMIC_RELEASE);
    __atomic_and_fetch(&r->detailLevel, ~uint32_t{kSpInjected}, __ATOMIC_ACQ_REL);
    // Clears only bit 0 and keeps the rest of the byte.
    __atomic_and_fetch(&r->writerLock, static_cast<uint8_t>(~1u), __ATOMIC_ACQ_REL);
  }
  return state;
}

// ---- stat blocks, merges, path tests ----

bool StatEntry::SameAs(const StatEntry& o) const {
  // File type and size take no part: two entries that differ only in size are the same here.
  return uid == o.uid && gid == o.gid && (mode & 0777) == (o.mode & 0777) && atimeSec == o.atimeSec &&
         atimeNsec == o.atimeNsec && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec && mtimeSec == o.mtimeSec &&
         mtimeNsec == o.mtimeNsec;
}

// Owner, permissions, access time and change time are ignored, so a change of mode bits alone does
// not count as new content.
bool StatEntry::SameContent(const StatEntry& o) const {
  return (mode & S_IFMT) == (o.mode & S_IFMT) && mtimeSec == o.mtimeSec && mtimeNsec == o.mtimeNsec &&
         size == o.size && linkKey == o.linkKey;
}

StatEntry StatEntry::Init(bool isDirectory, uint64_t size, int64_t sec, int64_t nsec) {
  StatEntry e{};
  e.mode = isDirectory ? S_IFDIR : S_IFREG;
  e.size = size;
  e.mtimeSec = sec;
  e.mtimeNsec = nsec;
  return e;
}

// Symbolic links are 'S' here but "L" in Print, so the two outputs cannot be compared.
char StatEntry::TypeLetter() const {
  switch (mode & S_IFMT) {
    case S_IFDIR: return 'D';
    case S_IFLNK: return 'S';
    case S_IFREG: return 'F';
    default: return 0;
  }
}

// A regular file of 12 bytes modified at second 100 prints as "{F-S12,M100}".
std::string StatEntry::Print() const {
  std::string type;
  switch (mode & S_IFMT) {
    case S_IFLNK: type = "L"; break;
    case S_IFREG: type = "F"; break;
    case S_IFDIR: type = "D"; break;
    default: type = "T" + std::to_string(mode & S_IFMT);
  }
  return "{" + type + "-S" + std::to_string(size) + ",M" + std::to_string(mtimeSec) + "}";
}

bool StatEntryMatchesAttributes(const StatEntry& e, const struct stat& a) {
  // Unlike SameAs, this compares the whole mode word, file type included.
  return e.mode == a.st_mode && e.uid == a.st_uid && e.gid == a.st_gid && e.size == static_cast<uint64_t>(a.st_size) &&
         e.atimeSec == a.st_atim.tv_sec && e.atimeNsec == a.st_atim.tv_nsec && e.mtimeSec == a.st_mtim.tv_sec &&
         e.mtimeNsec == a.st_mtim.tv_nsec && e.ctimeSec == a.st_ctim.tv_sec && e.ctimeNsec == a.st_ctim.tv_nsec;
}

// Bits in 0xec0 come from the new word, bits in 0xf130 are set if either has them, and everything
// outside 0xfff0 stays as in the old word. Old 0x100041 with new 0x80 gives 0x100081: the 0x40
// request is replaced.
uint32_t MergeModeBits(uint32_t o, uint32_t n) { return (n & 0xec0) | (o & ~0xfff0u) | ((o | n) & 0xf130); }

uint32_t MergeDetailLevel(uint32_t o, uint32_t n) {
  if (o == n) return o;
  // Words below 0xffff carry only low bits: a new one replaces the old word outright, while an old
  // nonzero one is kept against a higher new word.
  if (o == 0 || n < 0xffff) return n;
  if (o < 0xffff) return o;
  // This is how kSpDirComplete gets cleared: the new word must equal the old one without that bit.
  // In the general merge below, the bit survives if either word has it.
  if (n == (o & ~kSpDirComplete)) return n;
  // Each masked field takes the larger number, not the union of its bits: 0x1100000 against
  // 0x2000000 gives 0x2000000.
  uint32_t r = std::max(o & 0x30000000u, n & 0x30000000u) | std::max(o & 0x0ff00000u, n & 0x0ff00000u) |
               ((o | n) & kSpDirComplete);
  if ((o & 0xf0000) < (n & 0xf0000))
    r |= (n & 0xf0000) | (o & 0xfff0);
  else
    r |= o & 0xffff0;
  // Once a bit from 0x100000 up is set, the 0xf0000 field is dropped: old 0x40000 with new
  // 0x20100000 passes through 0x20140000 and ends as 0x20100000.
  if (r >= 0x100000) r &= 0x7ff0fff0;
  return r;
}

namespace {
std::string StripSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

bool RecordPathIs(const SpDirRecord* record, const std::string& path) {
  return StripSlash(record->Path()) == StripSlash(path);
}

// The '/' added to the folder keeps "/ab" from counting as inside "/a". Under "/a", "/a/b" and
// "/a/b/" are direct children, while "/a/b/c" and "/a/" itself are not.
bool RecordIsDirectChild(const SpDirRecord* record, const std::string& folder) {
  std::string f = StripSlash(folder) + "/";
  std::string p = record->Path();
  if (p.size() <= f.size() || p.compare(0, f.size(), f) != 0) return false;
  std::string rest = StripSlash(p.substr(f.size()));
  return !rest.empty() && rest.find('/') == std::string::npos;
}

// A null c counts as the empty string.
bool StringNotEquals(const std::string& s, const char* c) { return s != (c ? c : ""); }

// Order and duplicates matter: the same strings in another order differ.
bool StringListsDiffer(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a != b; }
