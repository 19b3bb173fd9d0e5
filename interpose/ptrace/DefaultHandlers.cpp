#include "interpose/ptrace/DefaultHandlers.h"

#include <stdio.h>
#include <sys/syscall.h>

#include <memory>
#include <string>
#include <vector>

#include "common/EnvMap.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "interpose/ptrace/DefaultCallTable.h"
#include "interpose/ptrace/MountFolder.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/PathHandlers.h"
#include "interpose/ptrace/ProcessEventHandlers.h"
#include "interpose/ptrace/wait/SharedWaiter.h"

namespace {

constexpr int kTagDefault = 2703;
constexpr int kDlangBit = 0x20;

// setpgid: the wait emulation's record of process groups follows.
class SysCallSetPGrp : public SysCallHandlerBase {
 public:
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override {
    nsw::SharedWaiter::RefreshGroupingsOnSigcont(SIGCONT, nullptr, nullptr);
    return true;
  }
};

// fchdir: a descriptor opened through the mount already leads there; only
// a cloud working directory of this process cannot be passed on.
class SysCallWarn : public SysCallHandlerBase {
 public:
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override {
    AlternateFS* context = GetAlternateFS();
    if (context && !context->Cwd()->cloudCwd.empty()) {
      fprintf(stderr, "Warning: chdir is not fully supported for static binaries! \n");
      fflush(stderr);
    }
    return true;
  }
};

// munmap and futex under the dlang bit: only so that the filter stops there.
class SysCallDummyHelper : public SysCallHandlerBase {
 public:
  bool OnSysCall(PTraceDispatcher::SysCallListIterator&) override { return true; }
};

using Kind = CallKind;

std::shared_ptr<SysCallHandlerBase> MakeHandler(Kind kind) {
  using Open = SysCallPrependOpen::Form;
  switch (kind) {
    case Kind::kDlang: return std::make_shared<SysCallDummyHelper>();
    case Kind::kOpen: return std::make_shared<SysCallPrependOpen>(Open::kOpen);
    case Kind::kOpenAt: return std::make_shared<SysCallPrependOpen>(Open::kOpenAt);
    case Kind::kOpenAt2: return std::make_shared<SysCallPrependOpen>(Open::kOpenAt2);
    case Kind::kFollow1: return std::make_shared<SysCallPrepend>(1, true);
    case Kind::kOwn1: return std::make_shared<SysCallPrepend>(1, false);
    case Kind::kFollow2: return std::make_shared<SysCallPrepend>(2, true);
    case Kind::kChdir: return std::make_shared<SysCallChdir>();
    case Kind::kFchdir: return std::make_shared<SysCallWarn>();
    case Kind::kRename: return std::make_shared<SysCallDoublePrepend>(1, false);
    case Kind::kSetpgid: return std::make_shared<SysCallSetPGrp>();
    case Kind::kAt: return std::make_shared<SysCallAtPrepend>(1, true);
    case Kind::kAtOwn: return std::make_shared<SysCallAtPrepend>(1, false);
    case Kind::kAtFlags3: return std::make_shared<SysCallAtPrepend>(1, true, 3);
    case Kind::kAtFlags4: return std::make_shared<SysCallAtPrepend>(1, true, 4);
    case Kind::kAtFlags5: return std::make_shared<SysCallAtPrepend>(1, true, 5);
    case Kind::kSymlinkAt: return std::make_shared<SysCallAtPrepend>(2, true);
    case Kind::kRenameAt: return std::make_shared<SysCallAtPrepend2>(1, false);
    case Kind::kLinkAt: return std::make_shared<SysCallAtHard2>(1, true);
    case Kind::kKinds: break;
  }
  return nullptr;
}

bool DlangSet() { return GetGlobalOptions().primary.traceStatic & kDlangBit; }

}  // namespace

void RegisterSysCallHandlers(PTraceDispatcher* dispatcher) {
  std::shared_ptr<SysCallHandlerBase> objects[static_cast<size_t>(Kind::kKinds)];
  for (const CallRow& row : DefaultCallRows(DlangSet())) {
    auto& handler = objects[static_cast<size_t>(row.kind)];
    if (!handler) handler = MakeHandler(row.kind);
    (void)dispatcher->RegisterSysCall(PTraceDispatcher::kRootPid, row.number, handler);
  }
}

void RegisterDefaultHandlers(PTraceDispatcher* dispatcher) {
  const auto& options = GetGlobalOptions();
  SetMountAt(MountFolderText(options.primary.staticPath, GetEnv("TMPDIR")), kTagDefault);
  RegisterSysCallHandlers(dispatcher);
  RegisterForkKillHandlers(dispatcher);
}
