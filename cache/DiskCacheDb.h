// The disk cache's own shared store: a second SharePersist beside the
// metadata store, in "tavo.dc.db64.uid.<host>.<ruid>.<euid>/persist"
// below the disk cache folder (else below the private cache home; never a
// shared temporary folder), so every process of the user on this host
// sees the same cached ranges. Opened on first use, kept across fork by
// the store's own fork steps. Any thread.
#pragma once

#include <string>

class SharePersist;

// "tavo.dc.db64.uid.<host>.<ruid>.<euid>/persist" below base (made 0700,
// each level private); "" when base is not a usable folder.
[[nodiscard]] std::string DiskCacheDbPathIn(const std::string& base);
// The process's database folder, chosen once; "" when none is usable.
[[nodiscard]] std::string DiskCacheDbPath();

class DiskCacheDbInst {
 public:
  // The store, opened on first use; null when no folder is usable. A
  // store in a bad state or closed is still returned (its sessions are
  // empty), after a note on standard error once.
  [[nodiscard]] static SharePersist* Inst();
};
