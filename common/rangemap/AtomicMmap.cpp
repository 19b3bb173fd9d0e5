/*
 * Gives mappings shared ownership of their chunk bitmaps, and searches and edits the range map
 * that holds them. A lookup keeps a Reader alive while it searches one snapshot and copies out
 * what it found. An edit runs as a modifier: Erase derives the next map from the current one, and
 * PutRemapping puts its entry on top. Because a lost race runs the modifier again, results handed
 * out through pointers are rebuilt in each run, and EraseRange closes descriptors only after
 * publication.
 */
#include "common/rangemap/AtomicMmap.h"

#include <errno.h>
#include <stdio.h>

#include <set>

#include "common/Folders.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

bool SharedWritable(int32_t protection) {
  return (protection & (kPrivateWritableBit | PROT_WRITE)) == PROT_WRITE;
}

void Hold(AtomicBitmapFixedSizeSharable* bitmap) {
  if (bitmap) bitmap->AddRef();
}

}  // namespace

FileMappings::FileMappings(int32_t descriptor, int32_t protection, int64_t offset, uint64_t length)
    : descriptor(descriptor), protection(protection), offset(offset) {
  // Every mapping records its loaded chunks, so that a late load never
  // lands on a chunk that is in use (and maybe written) already.
  loaded = AtomicBitmapFixedSizeSharable::Create(length / kMmapChunkBytes + 1);
  if (!SharedWritable(protection)) return;
  dirty = AtomicBitmapFixedSizeSharable::Create(length / kMmapChunkBytes + 1);
}

// Copying a map for a new snapshot copies its entries this way, so both snapshots share one pair
// of bitmaps and a chunk marked through either is seen by both.
FileMappings::FileMappings(const FileMappings& other)
    : descriptor(other.descriptor),
      protection(other.protection),
      offset(other.offset),
      loaded(other.loaded),
      dirty(other.dirty) {
  Hold(loaded);
  Hold(dirty);
}

FileMappings& FileMappings::operator=(const FileMappings& other) {
  if (this == &other) return *this;
  // Taking the new references before Drop keeps the count of a bitmap that both sides share from
  // dipping in between.
  Hold(other.loaded);
  Hold(other.dirty);
  Drop();
  descriptor = other.descriptor;
  protection = other.protection;
  offset = other.offset;
  loaded = other.loaded;
  dirty = other.dirty;
  return *this;
}

FileMappings::FileMappings(FileMappings&& other) noexcept
    : descriptor(other.descriptor),
      protection(other.protection),
      offset(other.offset),
      loaded(std::exchange(other.loaded, nullptr)),
      dirty(std::exchange(other.dirty, nullptr)) {}

FileMappings& FileMappings::operator=(FileMappings&& other) noexcept {
  if (this == &other) return *this;
  Drop();
  descriptor = other.descriptor;
  protection = other.protection;
  offset = other.offset;
  loaded = std::exchange(other.loaded, nullptr);
  dirty = std::exchange(other.dirty, nullptr);
  return *this;
}

FileMappings::~FileMappings() { Drop(); }

void FileMappings::Drop() {
  if (loaded) loaded->Release();
  if (dirty) dirty->Release();
  loaded = dirty = nullptr;
}

MmapEntry AtomicMmap::Lookup(uint64_t address) {
  Reader reader(*this);
  const Map* map = reader.map();
  if (map) {
    // lower_bound skips only ranges wholly before the address, so its result may also lie beyond
    // it. With [0x1000, 0x3000) and [0x5000, 0x6000), address 0x4000 yields the second range,
    // which the start test then rejects.
    auto found = map->lower_bound({address, address + 1});
    if (found != map->end() && found->first.first <= address) return {found->first, found->second};
  }
  return {{address, address + 1}, FileMappings()};
}

MmapSpan AtomicMmap::SpanAt(uint64_t address) {
  Reader reader(*this);
  const Map* map = reader.map();
  if (map) {
    auto found = map->lower_bound({address, address + 1});
    if (found != map->end() && found->first.first <= address) {
      return {found->first.first, found->first.second, found->second.descriptor};
    }
  }
  return {};
}

MmapEntry AtomicMmap::LookupRange(uint64_t start, uint64_t end) {
  Reader reader(*this);
  const Map* map = reader.map();
  if (map) {
    for (const auto& [range, mapping] : *map) {
      // Entries are disjoint and ascending, so the first one that ends above start decides; if it
      // begins at end or later, no further entry can overlap.
      if (range.second <= start) continue;
      if (range.first < end) return {range, mapping};
      break;
    }
  }
  return {{start, end}, FileMappings()};
}

AtomicMmap::Modification AtomicMmap::Erase(Map& next, Map& current, uint64_t start, uint64_t end,
                                           int* removed, std::vector<int>* unused, int keep) {
  *removed = 0;
  auto first = current.lower_bound({start, start + 1});
  if (first == current.end() || first->first.first >= end) return NoChange;
  std::vector<Map::iterator> met;
  for (auto it = first; it != current.end() && it->first.first < end; ++it) met.push_back(it);
  next = current;
  std::set<int> toClose;
  for (auto it : met) {
    // Both refer into current, which Erase leaves alone, so they stay valid after the entry is
    // erased from next.
    const MmapKey& r = it->first;
    const FileMappings& m = it->second;
    next.erase(r);
    if (dirtyWriter_) dirtyWriter_(r, m);
    if (r.first >= start && r.second <= end) {
      ++*removed;
      toClose.insert(m.descriptor);
      continue;
    }
    if (!InStaticLauncher) {
      static const char kPartial[] =
          "TAVO: Sorry! Partial unmap of a mapped cloud file is currently not supported. Please "
          "fully unmap the same region.\n";
      (void)real_fwrite(kPartial, 1, sizeof kPartial - 1, stderr);
      *removed = -EOPNOTSUPP;
      return NoChange;
    }
    // Each remainder becomes a new entry with bitmaps of its own, and its file offset moves with
    // its start: cutting [0x180000, 0x200000) out of [0x100000, 0x300000) at offset 0 leaves
    // [0x100000, 0x180000) at offset 0 and [0x200000, 0x300000) at offset 0x100000. Split entries
    // are not counted in removed.
    if (r.first < start) {
      next.emplace(MmapKey{r.first, start},
                   FileMappings(m.descriptor, m.protection, m.offset, start - r.first));
    }
    if (r.second > end) {
      next.emplace(MmapKey{end, r.second},
                   FileMappings(m.descriptor, m.protection,
                                m.offset + static_cast<int64_t>(end - r.first), r.second - end));
    }
  }
  toClose.erase(keep);
  // Several ranges may share one descriptor, so it counts as unused only when no entry of the
  // finished map still names it.
  for (const auto& [range, mapping] : next) toClose.erase(mapping.descriptor);
  if (unused) unused->insert(unused->end(), toClose.begin(), toClose.end());
  return Replace;
}

int AtomicMmap::PutRemapping(uint64_t start, uint64_t end, FileMappings&& mapping, int* removed,
                             std::vector<int>* unused) {
  const int keep = mapping.descriptor == 0 ? -1 : mapping.descriptor;
  return modifyWith([&](Map& next, Map& current) {
    std::vector<int> collected;
    // NoChange leaves next either empty (nothing in the range) or partly edited (a refused partial
    // unmap), so the insertion below must start again from the full current map.
    if (Erase(next, current, start, end, removed, &collected, keep) == NoChange) next = current;
    if (unused) *unused = std::move(collected);
    // An insertion that meets an overlapping entry leaves the map as it is.
    next.emplace(MmapKey{start, end}, FileMappings(mapping));
    return Replace;
  });
}

int AtomicMmap::EraseRange(uint64_t start, uint64_t end) {
  int removed = 0;
  std::vector<int> unused;
  int result = modifyWith([&](Map& next, Map& current) {
    unused.clear();
    return Erase(next, current, start, end, &removed, &unused, -1);
  });
  if (removed < 0 || result <= 0) return removed;
  if (closer_) {
    // Closing inside the modifier would act on an attempt that may still lose the race, while the
    // published map goes on naming the descriptor.
    for (int fd : unused) closer_(fd);
  }
  return removed;
}

}  // namespace tavo
