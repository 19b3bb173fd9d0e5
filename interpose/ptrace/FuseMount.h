// The pass-through FUSE mount that traced static programs reach cloud
// paths through: FuseMountLifetime owns one mount in one process (makes
// the private folder, starts passfs, checks the mount took effect,
// unmounts lazily when the last handler lets it go); AcquireFuseMount
// hands out the live one or builds it. Construction may sleep up to 8 s
// and runs under the accessor's mutex; the object itself has no lock.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

class FuseMountLifetime {
 public:
  // Sets the mount at folder up as far as it can; the outcome is Mounted().
  explicit FuseMountLifetime(std::string folder);
  // Unmounts, in the creating process only, a mount this object made.
  ~FuseMountLifetime();
  FuseMountLifetime(const FuseMountLifetime&) = delete;
  FuseMountLifetime& operator=(const FuseMountLifetime&) = delete;

  // A record with the given outcome and no effect (tests).
  static std::shared_ptr<FuseMountLifetime> ForTest(std::string folder, bool mounted);

  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] bool OwnsMount() const { return ownsMount_; }
  [[nodiscard]] const std::string& Folder() const { return mountPath_; }
  // Whether this process is the one that unmounts it: it made the mount,
  // or was handed it.
  [[nodiscard]] bool UnmountsHere() const;
  // From now on only process owner unmounts it: a keeper that traces on
  // with it takes it over (called in both the keeper and its parent).
  void PassTo(pid_t owner) { creatorPid_ = owner; }
  void Unmount();

 private:
  struct NoSetUp {};
  FuseMountLifetime(std::string folder, NoSetUp) : mountPath_(std::move(folder)) {}
  void SetUp();

  std::string mountPath_;
  bool mounted_ = false;
  bool ownsMount_ = true;
  pid_t creatorPid_ = -1;
};

// The process's live mount for MountFolderPath, built when none is.
[[nodiscard]] std::shared_ptr<FuseMountLifetime> AcquireFuseMount();
// The process's live mount, or none; never builds one.
[[nodiscard]] std::shared_ptr<FuseMountLifetime> LiveFuseMount();

// Makes folder and its missing parents, each 0700. False, with the folder
// message printed, when it cannot.
[[nodiscard]] bool CreateMountFolder(const std::string& folder);
// Whether folder is a private folder of this user: opened as a folder
// without following a final link, owned by getuid(), writable by no one
// else.
[[nodiscard]] bool IsPrivateFolder(const std::string& folder);
// The mount folder's private levels: the folder (when withFolder), and its
// parent when the mount template made it ("mount_qk_U_..."). False when
// any is not.
[[nodiscard]] bool MountLevelsPrivate(const std::string& folder, bool withFolder);
// M followed by M's parent: a folder through a live mount of "/", missing
// on the bare folder.
[[nodiscard]] std::string MountProbePath(const std::string& folder);
// Whether mountinfo (the text of /proc/self/mountinfo) lists a zimraholdfs
// mount at folder.
[[nodiscard]] bool MountinfoListsPassfs(const std::string& mountinfo, const std::string& folder);
// Starts passfs on folder and waits for its foreground process: its exit
// status, -1 when it could not start.
int StartServer(const std::string& server, const std::string& folder);
