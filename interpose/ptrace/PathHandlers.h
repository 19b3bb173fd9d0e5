// The path-rewriting handlers of traced programs: at the entry stop of a
// file system call each reads the call's path arguments and, when the
// redirect decision says so, writes the canonical path inside the mount
// folder below the tracee's stack pointer and points the argument
// register at it. A handler never changes the call number or any other
// argument, never answers the call and never waits for its exit; a path
// that cannot be read, joined or written leaves the call as it was.
// Tracer thread only; one handler object may serve several calls, and the
// mount reference it takes keeps the mount alive while it lives.
#pragma once

#include <memory>
#include <string>

#include "interpose/ptrace/SysCallHandlers.h"

class FuseMountLifetime;

// Register indexes: 1..6 are the system call's arguments.
class SysCallPrependHelper : public SysCallHandlerBase {
 public:
  // A non-empty folder becomes the process's mount folder (caller tag 432).
  explicit SysCallPrependHelper(const std::string& mountFolder = {});

 protected:
  // NeedsMount for this handler (it may take the mount reference).
  bool Needs(PTraceDispatcher::SysCallListIterator& stop, const std::string& path, int kind,
             int dirfd);
  // path made absolute: a relative name joined to the directory of dirfd
  // (as the program knows it) or, for AT_FDCWD, to the tracee's working
  // directory. "" when that directory cannot be read.
  static std::string Joined(PTraceDispatcher::SysCallListIterator& stop, const std::string& path,
                            int dirfd);
  // Canonical form (and the mount folder in front when prefix), stored at
  // reg unless it equals original and storeSame is false. False when
  // nothing was stored.
  static bool Finish(PTraceDispatcher::SysCallListIterator& stop, const std::string& path,
                     bool noFollow, int reg, bool prefix, const std::string& original,
                     bool storeSame);

  std::shared_ptr<FuseMountLifetime> mountRef_;
};

// A handler reading from argIndex on, whose call acts on a final link's
// target (followsLinks) or on the link itself.
class SysCallPrependAt : public SysCallPrependHelper {
 public:
  SysCallPrependAt(int argIndex, bool followsLinks) : argIndex_(argIndex), followsLinks_(followsLinks) {}

 protected:
  int argIndex_;
  bool followsLinks_;
};

// One path at argIndex, no descriptor (stat, unlink, chdir, execve...).
class SysCallPrepend : public SysCallPrependAt {
 public:
  using SysCallPrependAt::SysCallPrependAt;
  bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) override;

 protected:
  // Whether the path was rewritten.
  bool Rewrite(PTraceDispatcher::SysCallListIterator& stop);
};

// chdir: rewritten like stat; a cloud directory it could not rewrite is
// warned about (the program then stays where it was).
class SysCallChdir : public SysCallPrepend {
 public:
  SysCallChdir() : SysCallPrepend(1, true) {}
  bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) override;
};

// open(path 1, flags 2) and openat(dir 1, path 2, flags 3); openat2's
// flags come from its open_how record (argument 3).
class SysCallPrependOpen : public SysCallPrependHelper {
 public:
  enum class Form { kOpen, kOpenAt, kOpenAt2 };
  explicit SysCallPrependOpen(Form form) : form_(form) {}
  bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) override;

 private:
  Form form_;
};

// Two paths, no descriptors (rename): both stored once either needs it.
class SysCallDoublePrepend : public SysCallPrependAt {
 public:
  using SysCallPrependAt::SysCallPrependAt;
  bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) override;
};

// Descriptor at argIndex, path at argIndex + 1. flagsIndex (0: none) names
// the register whose AT_SYMLINK_NOFOLLOW leaves the last component alone;
// without one, followsLinks decides.
class SysCallAtPrepend : public SysCallPrependAt {
 public:
  SysCallAtPrepend(int argIndex, bool followsLinks, int flagsIndex = 0)
      : SysCallPrependAt(argIndex, followsLinks), flagsIndex_(flagsIndex) {}
  bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) override;

 private:
  int flagsIndex_;
};

// Two descriptor and path pairs (renameat, renameat2): both stored once
// either needs it.
class SysCallAtPrepend2 : public SysCallPrependAt {
 public:
  using SysCallPrependAt::SysCallPrependAt;
  bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) override;
};

// linkat: in a redirected process both names are made canonical, without
// the mount folder (a hard link between the mount and outside fails).
class SysCallAtHard2 : public SysCallPrependAt {
 public:
  using SysCallPrependAt::SysCallPrependAt;
  bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) override;
};
