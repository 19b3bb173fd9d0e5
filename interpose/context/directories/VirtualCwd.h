// VirtualCwd: the working directory the kernel cannot hold. After a chdir
// into a cloud directory (or the virtual root) the kernel's working
// directory stays where it was and this keeps the cloud one in two forms:
// the router's form, which makes relative paths cloud paths, and the form
// getcwd reports, to which relative paths are joined. A chdir into a local
// directory ends it (the caller makes the real chdir and calls RefreshCwd).
// Path translation and getcwd read the state on any thread while chdir
// changes it, so the state is published as immutable snapshots: a reader
// holds its snapshot for as long as it needs, a change replaces the
// pointer. mutex_ guards the pointer only; changeMutex_ serialises the
// changers, so a change never loses another's.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "clientfs/RootForms.h"
#include "interpose/context/directories/RoutingHost.h"

struct CwdState {
  std::string shownCwd;  // as getcwd reports it (/tavo/s3/b/d, or s3://b/d as written)
  std::string localCwd;  // the real working directory without trailing "/", or the path last given
  std::string cloudCwd;  // router form; non-empty exactly while a virtual directory is in force
  bool atOrAboveRoot = false;  // cloudCwd empty and localCwd is the virtual root or above it
  // cloudCwd empty, and reached by fchdir or a relative chdir away from the
  // folder last entered by an absolute name (or the start-up one).
  bool enteredByRelativeStep = false;
};

// The virtual-root form of a router-form cloud path ("s3://b/d" becomes
// "/tavo/s3/b/d" with the root "tavo"); "" when the text is no URI or the
// virtual root is switched off or unnamed.
[[nodiscard]] std::string RootedCloudForm(const std::string& routerText, bool cloudSwitch,
                                          const std::string& cloudRoot);

// The working directory a started program inherits: the shown form when it
// is absolute, else the rooted form, so that the child's getcwd answers an
// absolute path (programs test for the leading "/" or walk $PWD up to it);
// the router form only when no rooted form exists.
[[nodiscard]] std::string CwdForStartedPrograms(const CwdState& state, bool cloudSwitch,
                                                const std::string& cloudRoot);

class VirtualCwd {
 public:
  // Starts from the kernel's working directory.
  explicit VirtualCwd(RoutingHost& host);
  VirtualCwd(const VirtualCwd&) = delete;
  VirtualCwd& operator=(const VirtualCwd&) = delete;

  [[nodiscard]] std::shared_ptr<const CwdState> Snapshot() const;
  // The router's view: a copy of the cloud form.
  [[nodiscard]] CloudCwdSource RouterSource() const;

  // The chdir back end (fromDescriptor false), fchdir's (true) and the
  // inherited directory's (refresh true). True: the path is now the
  // virtual working directory. False with errno; ENODEV: not a cloud
  // directory, the caller should use the real chdir.
  [[nodiscard]] bool Chdir(const char* path, bool fromDescriptor, bool refresh);
  // After a successful real chdir or fchdir: forgets the virtual directory
  // and reloads the local one. relativeStep: an fchdir, or a chdir by a
  // relative name (where a relative "s3:" is an entry, see CloudCwdSource).
  void RefreshCwd(bool relativeStep = false);
  // __TAVO_PWD__ at start-up, set or unset (empty text when unset); 1 when
  // the text became the virtual working directory.
  int ApplyInheritedCwd(const char* text);
  // The whole state at once (start-up and tests).
  void Replace(const CwdState& state);
  // After the cloud-root options changed.
  void RecomputeAtOrAboveRoot();

  // In a forked child: another thread may have held a mutex at fork.
  void ResetLocksInChild();

 private:
  [[nodiscard]] bool IsCloud(ClientFS* fs);
  [[nodiscard]] bool AtOrAboveRoot(const CwdState& state);
  void Publish(CwdState next);
  [[nodiscard]] std::string LocalNow(bool* ok);

  RoutingHost& host_;
  mutable std::mutex mutex_;
  std::shared_ptr<const CwdState> state_;  // guarded by mutex_
  std::mutex changeMutex_;
  // The local folder last entered by an absolute name: walkers such as
  // mkdir -p return there by fchdir before their next argument, which is
  // then named from there again. Guarded by changeMutex_.
  std::string anchor_;
};
