// PathWalk: the router's Walk. Turns a path as a program wrote it into its
// canonical form and the back end that serves it: resolves URIs, the
// virtual root and mapped folders, applies the mount-prefix rewrite,
// collapses "//", "." and "..", and follows symbolic and emulated hard
// links component by component through the back end of each component
// (a link may lead from the local file system into a bucket and back).
// A link text beginning with "//" names a path from the top of the whole
// name space. One walk per object; it calls only readlink on the back ends
// and the router's matching; it never throws for path errors.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "clientfs/RootForms.h"
#include "clientfs/PathText.h"

class ClientFS;
class SelectClientFSImpl;

class PathWalk {
 public:
  // flags: WalkFlags; level, rootPaths: as for Select (links switch to
  // level 2 with root paths on once followed).
  PathWalk(SelectClientFSImpl& router, int flags, int level, bool rootPaths);

  // The canonical path ("" with errno on failure: ELOOP for link loops and
  // for chains that do not end within the step budget, or the back end's
  // readlink error). *fs, *resultFlags as for SelectClientFS::Walk.
  [[nodiscard]] std::string Run(const char* path, ClientFS** fs, int* resultFlags);

 private:
  enum class Next { kContinue, kChanged, kFail, kDone };

  [[nodiscard]] bool ResolvePrefix(std::string* answer);
  [[nodiscard]] Next ScanStep(size_t from);
  [[nodiscard]] Next Component(size_t c, size_t e, bool* examine);
  // examine: false once a folder of this scan was answered EOPNOTSUPP.
  [[nodiscard]] Next FinalComponent(size_t c, size_t e, bool examine);
  [[nodiscard]] Next Parent(size_t c, size_t e);
  [[nodiscard]] Next ParentAcrossRoot(size_t c, size_t e);
  [[nodiscard]] Next RootFormAt(size_t e);
  [[nodiscard]] Next FollowLink(size_t c, size_t e, std::string text, bool hard, int flagWord,
                                bool final, int depth);
  [[nodiscard]] bool Visit();
  void Changed(size_t at);
  void ToLocal();
  [[nodiscard]] std::string Finish(std::string result, ClientFS** fs);

  SelectClientFSImpl& router_;
  const RootFormTable& table_;  // the router's, as it was when the walk began
  const MountPrefixes& mount_;
  int flags_;
  int level_;
  bool rootPaths_;
  int resultFlags_ = 0;

  std::string_view arg_;  // the caller's path, alive for the whole Run
  std::string w_;   // working path; in a bucket it starts with the bucket text (r_ bytes)
  std::string p_;   // "scheme://bucket" of the current cloud back end, else ""
  std::string s_;   // the argument up to the end of its bucket, for ".." above it
  size_t r_ = 0;
  ClientFS* fs_ = nullptr;  // null until the first resolution
  bool cloud_ = false;
  bool firstResolution_ = true;
  bool resolve_ = true;     // run the prefix resolution before the next scan
  bool mountPending_ = true;
  size_t changeAt_ = 0;
  std::string stopped_;     // the result of a kDone
  std::set<std::string> visited_;
  int budget_ = 1000;
};
