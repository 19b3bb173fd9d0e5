// SelectClientFSImpl: the router behind SelectClientFS. It owns the local
// back end, the optional Twine back end and one RemoteClientFS per
// registered scheme (the scheme table, ordered by name length, then bytes),
// and the virtual-root and mapped-folder names. SelectFullClientFSImpl is
// the process's router (s3, gs and az registered); SelectLocalOnlyClientFSImpl
// registers none. Setters run at start-up, on option changes and in a forked
// child; lookups take no lock (see SelectClientFS.h).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientfs/RemoteClientFS.h"
#include "clientfs/RootForms.h"
#include "clientfs/SchemeForms.h"
#include "clientfs/SelectClientFS.h"
#include "common/SharePersist/MetadataStore.h"

// The fork steps of neighbouring subsystems that the router runs in its own
// fork hooks: the process-wide cloud mutex (held from prepare to child or
// parent) and the shared store's fork steps. A null step does nothing; with
// no cloud-mutex steps the router locks GetCloudGlobalMutex() itself.
struct RouterForkSteps {
  void (*lockCloudMutex)() = nullptr;
  void (*unlockCloudMutex)() = nullptr;
  void (*storePrepare)() = SharePersistForkPrepare;
  void (*storeChild)() = SharePersistForkChild;
  void (*storeParent)() = SharePersistForkParent;
};

struct SchemeEntry {
  std::unique_ptr<RemoteClientFS> fs;
  bool enabled = true;
};

// What SelectWithBucket found: for a cloud path the back end, its rest and
// the end of the bucket part in the caller's string, and "scheme://bucket".
struct BucketSelection {
  ClientFS* fs = nullptr;            // the local back end when not a cloud path
  RemoteClientFS* remote = nullptr;  // null when not a cloud path
  const char* rest = nullptr;
  const char* bucketEnd = nullptr;  // the path itself when not a cloud path
  std::string prefix;
};

class SelectClientFSImpl : public SelectClientFS {
 public:
  using SchemeList = std::vector<std::pair<std::string_view, SchemeEntry>>;
  // Names in the list are views of text the back ends (or the caller) keep
  // alive as long as the router. local: the catch-all back end.
  SelectClientFSImpl(SchemeList schemes, std::unique_ptr<ClientFS> local);
  ~SelectClientFSImpl() override;

  [[nodiscard]] Selection Select(const char* path, int level, bool rootPaths) override;
  [[nodiscard]] std::string ResolveBucketRoot(const char* path, int level,
                                              bool rootPaths) override;
  [[nodiscard]] std::string Walk(const char* path, int flags, int level, bool rootPaths,
                                 ClientFS** fs, int* resultFlags) override;
  [[nodiscard]] std::vector<std::pair<RemoteClientFS*, std::string_view>> ListEnabledSchemes()
      override;
  [[nodiscard]] ClientFS* GetLocalClientFS() override { return local_.get(); }
  [[nodiscard]] bool IsRootEnabled() override { return names_.enabled; }
  void ForkPrepare() override;
  void ForkChild() override;
  void ForkParent() override;
  void ShutdownAll(bool destroy) override;
  void AttachAll() override;
  void* SetOpaqueOnAll(void* value) override;

  // Sets the virtual root name ("" means "tavo") and the mapping mode;
  // returns the root as the local file system resolves it ("" when equal).
  std::string SetRoot(const std::string& root, int32_t mode);
  void SetSchemeEnabled(std::string_view scheme, bool enabled);
  [[nodiscard]] bool ContainsScheme(std::string_view scheme) const;
  // Files the back end under its SchemeName, enabled, unless the name is
  // taken (then the back end is destroyed).
  void AddSchemeIfAbsent(std::unique_ptr<RemoteClientFS> fs);
  void SetCloudRootOverride(const std::string& local, const std::string& ignored,
                            const std::string& cloud, int32_t mode);
  std::string SetTwineFolders(const std::string& local, const std::string& second,
                              const std::string& cloud);
  // Rewrites a path under the cloud folder or the second folder onto the
  // mapped local folder; true when it did.
  bool MapFolderPath(std::string& path) const;
  // A relative local path made absolute against the (cloud) working
  // directory; *changed set when it was.
  void MakeAbsolute(std::string& path, bool* changed) const;

  // The Twine back end and the test of whether it serves a path (its root
  // or anything under it). Owned by the router from now on.
  void SetTwine(std::unique_ptr<ClientFS> twine, std::function<bool(const char*)> ownsPath);
  // The program's working directory when it is a cloud path. A plain
  // string (owned by the caller, may be null) suits a caller that never
  // changes it while another thread routes; the context passes a source.
  void SetCloudWorkingDirectory(const std::string* cwd);
  void SetCloudWorkingDirectorySource(const CloudCwdSource& source) { names_.cloudCwd = source; }
  void SetForkSteps(const RouterForkSteps& steps) { forkSteps_ = steps; }

  // The match behind Select: nothing when no enabled scheme (nor Twine)
  // claims the path.
  [[nodiscard]] std::optional<Selection> MatchPath(const char* path, int level, bool rootPaths);
  [[nodiscard]] BucketSelection SelectWithBucket(const char* path, int level, bool rootPaths);

  [[nodiscard]] const VirtualRootNames& Names() const { return names_; }
  // The table of the names as the last setter left them: a walk keeps the
  // one it started with, and a setter publishes a new one whole.
  [[nodiscard]] const RootFormTable& RootForms() const { return *forms_.load(std::memory_order_acquire); }

 private:
  struct SchemeOrder {
    bool operator()(std::string_view a, std::string_view b) const {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
  };

  std::unique_ptr<ClientFS> local_;
  std::unique_ptr<ClientFS> twine_;
  std::function<bool(const char*)> twineOwns_;
  std::map<std::string_view, SchemeEntry, SchemeOrder> schemes_;
  // Rebuilds forms_ from names_; every setter of names_ calls it last.
  void PublishRootForms();

  VirtualRootNames names_;
  // A plain pointer, not an atomic shared pointer: that one takes a lock
  // bit inside every load, which a fork in the middle of another thread's
  // walk would leave set in the child for ever. A walk may still read an
  // older table, so each one published lives as long as the router (the
  // setters run a handful of times).
  std::vector<std::unique_ptr<const RootFormTable>> publishedForms_;
  std::atomic<const RootFormTable*> forms_{nullptr};
  RouterForkSteps forkSteps_;
};

// The process's router: S3, GCS and Azure registered and enabled, the
// virtual root "tavo".
class SelectFullClientFSImpl : public SelectClientFSImpl {
 public:
  SelectFullClientFSImpl();
};

// The same schemes as the full router, under a type of its own.
class SelectLightClientFSImpl : public SelectClientFSImpl {
 public:
  SelectLightClientFSImpl();
};

// Only the local back end (and whatever is added later).
class SelectLocalOnlyClientFSImpl : public SelectClientFSImpl {
 public:
  SelectLocalOnlyClientFSImpl();
};

// MakeInodeNumber of a directory text and a C-string name; the first
// argument is not used.
[[nodiscard]] uint64_t MakeInodeNumberFromCString(const void* unused, const std::string& directory,
                                                  const char* name);
