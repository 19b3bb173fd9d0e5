// DirectoryListing: the in-memory listing behind one open directory
// stream. Each entry holds one record in the C library's dirent64 layout,
// which on this platform is also its dirent layout, so readdir and
// readdir64 both answer a pointer into the listing without copying. The
// records lie one after another, each as long as its name. The
// builder fills a listing from a real stream, from a back end's entry list
// and from the virtual root's names. A listing is owned by DirectoryStreams
// and guarded by its listing lock; the builder runs on a listing no other
// thread can see yet.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clientfs/FileAttrib.h"

class DirectoryHost;

// What a directory is (DirectoryListing::kind).
enum ListingKind : int {
  kListingPlain = 0,
  kListingCloud = 0x10000,      // cloud directory or one of our cloud descriptors
  kListingAboveRoot = 0x20000,  // + length of the path without its trailing "/"
  kListingRoot = 0x30000,       // the virtual root itself
  kListingTwine = 0x40000,
};

static_assert(sizeof(struct dirent64) == 280 && sizeof(struct dirent) == 280,
              "directory records are 280 bytes on this platform");
static_assert(offsetof(struct dirent, d_ino) == offsetof(struct dirent64, d_ino) &&
                  sizeof(((struct dirent*)nullptr)->d_ino) == sizeof(((struct dirent64*)nullptr)->d_ino) &&
                  offsetof(struct dirent, d_off) == offsetof(struct dirent64, d_off) &&
                  sizeof(((struct dirent*)nullptr)->d_off) == sizeof(((struct dirent64*)nullptr)->d_off) &&
                  offsetof(struct dirent, d_reclen) == offsetof(struct dirent64, d_reclen) &&
                  offsetof(struct dirent, d_type) == offsetof(struct dirent64, d_type) &&
                  offsetof(struct dirent, d_name) == offsetof(struct dirent64, d_name),
              "dirent and dirent64 share one layout on this platform");

// Bytes of a record up to and including the NUL after the name.
[[nodiscard]] size_t RecordBytes(const struct dirent64& record);

struct DirectoryListing {
  int fd = -1;            // what dirfd reports for a placeholder stream; closed by closedir
  uint64_t position = 0;  // index of the next entry to return
  std::string path;       // router form, ending with "/"
  int kind = kListingPlain;
  bool fakeDir = false;   // the program's DIR pointer is a placeholder block
  DIR* realStream = nullptr;  // the real stream, or null

  // A plain local folder gets no names of ours: its stream's calls go to
  // the real stream, which keeps no copy of the records and sees the
  // folder's changes at rewinddir as the C library does. Its entries stay
  // empty.
  [[nodiscard]] bool ReadsThrough() const { return kind == kListingPlain; }

  [[nodiscard]] size_t Count() const { return starts_.size(); }
  // The entry at `index` (below Count()). It stays where it is until the
  // listing changes or goes.
  [[nodiscard]] struct dirent64& Entry(size_t index) {
    return *reinterpret_cast<struct dirent64*>(&words_[starts_[index]]);
  }
  [[nodiscard]] const struct dirent64& Entry(size_t index) const {
    return *reinterpret_cast<const struct dirent64*>(&words_[starts_[index]]);
  }
  // Room for `count` more entries whose names take `nameBytes` in all.
  void Reserve(size_t count, size_t nameBytes);

  // Appends a copy of `record` up to its name's NUL. Every record says it
  // is 280 bytes long, and that many bytes can be read from any of them: a
  // program may copy a whole struct dirent from what readdir returned.
  void PushEntry(const struct dirent64& record);
  void PushEntry(uint64_t inode, uint64_t offset, unsigned char type, const char* name);
  // Keeps only the entries `keep` answers true for (it may shorten their
  // names in place), in their order.
  template <typename Keep>
  void KeepEntries(Keep keep);

 private:
  // Appends a zeroed record with room for a name of `nameLength` bytes.
  struct dirent64& AppendRecord(size_t nameLength);

  // The records, 8-byte aligned, with a full record's bytes of zeros after
  // the last one. A listing of thousands of 280-byte records touched
  // megabytes of fresh pages for names a few bytes long.
  std::vector<uint64_t> words_;
  std::vector<uint32_t> starts_;  // index in words_ of each record
};

template <typename Keep>
void DirectoryListing::KeepEntries(Keep keep) {
  DirectoryListing kept;
  kept.Reserve(Count(), words_.size() * sizeof(uint64_t));
  for (size_t i = 0; i < Count(); ++i) {
    struct dirent64& record = Entry(i);
    if (keep(record)) kept.PushEntry(record);
  }
  words_.swap(kept.words_);
  starts_.swap(kept.starts_);
}

// Fills `listing` (path, kind set; entries empty): the names above or of
// the virtual root, then the real stream's records (when `real`) or "."
// and ".." and the back end's entries; the Twine rules last. Only the
// first entry of each name is kept (the synthesized "." and ".." aside).
// Leaves the position at 0.
void BuildDirectoryListing(DirectoryHost& host, DIR* real, const DirEntryList* entries,
                           DirectoryListing& listing);
