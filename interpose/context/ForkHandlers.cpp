// The context around fork: its three pthread_atfork handlers and the walks
// over the distinct open files.
//
// Between the prepare handler and the parent or child handler the forking
// thread holds the stream registry's mutex, fdTableMutex and
// handleTableMutex, so no other thread is inside a table update when the
// address space is copied; the child's copies are unlocked by its only
// thread. Everything else that
// another thread may have held at that moment and that the child needs is
// either replaced in the child, the inherited copy abandoned (neither
// locked nor destroyed, since its locks and threads are not the child's):
// the open-path registry, the descriptor slots, the closing-paths
// registry, the stat cache, the read-ahead set and its pool; or, where the
// child keeps the contents, has its locks rebuilt: the working directory
// and the directory streams.
#include "interpose/context/ForkHandlers.h"

#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/ContextSettings.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/directories/DirectoryStreams.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "libc/RealFunctions.h"
#include "tools/singletons/StaticGuard.h"
#include "twine/LocalDescriptors.h"

namespace {

// Runs one handler; whatever it throws is reported on standard error and
// thrown on: a half-done fork step cannot be repaired, and fork then fails
// loudly instead of leaving a process with tables in an unknown state.
template <typename Step>
void RunForkStep(const char* name, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    const char* what = e.what();
    real_fprintf(stderr, " Unhandled C++ std::exception %s in %s. Will fail now\n",
                 what && *what ? what : "<no-what>", name);
    real_fflush(stderr);
    throw;
  } catch (...) {
    real_fprintf(stderr, " Unhandled C++ exception (not std::) in %s. Will fail now\n", name);
    real_fflush(stderr);
    throw;
  }
}

// The context that the prepare handler acted on, so that the parent and
// child handlers finish on the same one even if the context came or went
// meanwhile. Forks are serialised by the statics' prepare handler, which
// runs before ours; only the forking thread touches this.
AlternateFS* g_forkingContext = nullptr;

void PrepareTrampoline() {
  g_forkingContext = GetAlternateFS();
  if (g_forkingContext) g_forkingContext->onFork_enter();
}

void ParentTrampoline() {
  if (AlternateFS* c = std::exchange(g_forkingContext, nullptr)) c->onFork_parentResume();
}

void ChildTrampoline() {
  if (AlternateFS* c = std::exchange(g_forkingContext, nullptr)) c->onFork_childStart();
}

}  // namespace

void RegisterAlternateFSForkHandlers() {
  static std::atomic<bool> registered{false};
  if (registered.exchange(true)) return;
  pthread_atfork(PrepareTrampoline, ParentTrampoline, ChildTrampoline);
}

void AlternateFS::ForkPrepareHandles() {
  forkHandles_ = OpenHandles();
  for (const auto& handle : forkHandles_) handle->forkPrepare();
}

// The child and parent walks reach exactly the files that were prepared: a
// file opened after the prepare walk gets neither call, one closed since
// is still alive through our reference.
void AlternateFS::ForkChildHandles(const std::shared_ptr<void>& contextRef) {
  std::vector<std::shared_ptr<HandleClientFile>> handles;
  handles.swap(forkHandles_);
  for (const auto& handle : handles) handle->forkChild(contextRef);
}

void AlternateFS::ForkParentHandles() {
  std::vector<std::shared_ptr<HandleClientFile>> handles;
  handles.swap(forkHandles_);
  for (const auto& handle : handles) handle->forkParent();
}

void AlternateFS::onFork_enter() {
  RunForkStep("onFork_enter", [this] {
    ForkPrepareHandles();
    selector_.ForkPrepare();
    // The stream registry comes before the descriptor table, as everywhere;
    // all three stay locked into parent and child, so the child finds none
    // of them half-updated.
    streams_.Mutex().lock();
    fdTableMutex_.lock();
    handleTableMutex_.lock();
    // A child that meets a placeholder it has not adopted yet looks for
    // the record under this process's id too.
    redirectedFiles_->PushForkFrame(false);
  });
}

void AlternateFS::onFork_parentResume() {
  RunForkStep("onFork_parentResume", [this] {
    handleTableMutex_.unlock();
    fdTableMutex_.unlock();
    streams_.Mutex().unlock();
    ForkParentHandles();
    selector_.ForkParent();
  });
}

void AlternateFS::onFork_childStart() {
  RunForkStep("onFork_childStart", [this] {
    bool global = config_.processWide;
    // First of all: a static that another thread was initialising must not
    // be waited for, and the log below may need statics.
    if (global) on_fork_child_clear_statics();
    ContextHooks& hooks = GetContextHooks();
    // The engine's statics are its own copy: the handles and back ends
    // below call into the engine before its fork handlers run.
    if (global && hooks.clearEngineStaticsInChild) hooks.clearEngineStaticsInChild();
    handleTableMutex_.unlock();
    fdTableMutex_.unlock();
    streams_.Mutex().unlock();
    twine::ResetLocalDescriptorsInChild();
    if (global) {
      // The parent's log may be locked by a thread that is gone.
      CreateCloudLog();
      if (hooks.createCacheTiers) hooks.createCacheTiers();
      if (hooks.setDownloadChunkSize) hooks.setDownloadChunkSize(GetDownloadChunkSize());
      if (settings_->notificationEnable && hooks.notificationsInChild) hooks.notificationsInChild();
    }
    selector_.ForkChild();
    if (filePrefetch_) {
      (void)readAhead_.release();  // abandoned: its pool's threads are the parent's
      readAhead_ = std::make_unique<ContextReadAhead>(&aggregate_, &selector_, settings_);
    }
    // The files get the fresh set's first member, which is always empty.
    ForkChildHandles(std::shared_ptr<void>());
    if (global) RestartTwineInChild();
    // The word may have been held by a thread the child lacks.
    new (&lockManagerMaking_) SpinWord();
    void* manager = fileLockManager_.load(std::memory_order_acquire);
    if (manager && hooks.resetFileLocksInChild) hooks.resetFileLocksInChild(manager);
    (void)openPaths_.release();  // abandoned: its locks may be a vanished thread's
    openPaths_ = std::make_unique<OpenPathRegistry>();
    (void)fdSlots_.release();
    fdSlots_ = std::make_unique<FdSlots>();
    // A close that was running on another thread never completes here, so
    // its path would stay closing for ever and every open of it would
    // wait: a fresh, empty registry in place, the inherited one abandoned.
    new (&closingPaths_) ClosingPaths();
    // The same for the stat cache (only answers are lost) and the locks of
    // the working directory and the directory streams, which the child
    // keeps using.
    new (&statCache_) StatResultCache();
    if (cwd_) cwd_->ResetLocksInChild();
    if (dirStreams_) dirStreams_->ResetLockInChild();
  });
}

// The Twine folder again in a fork child, whose inherited manager's
// threads are gone (the old manager is abandoned, never stopped): only
// while its cloud folder still resolves to a cloud back end.
void AlternateFS::RestartTwineInChild() {
  const std::string& local = settings_->twineLocalRoot;
  const std::string& cloud = settings_->twineCloudRoot;
  if (local.empty() || cloud.empty()) return;
  RemoteClientFS* remote = TwineCloudFileSystem();
  if (!remote) {
    CloudLogPrintf(LOG_ERROR, "Twine disabled in fork - invalid object path %s", cloud.c_str());
    twineManager_ = nullptr;
    return;
  }
  CloudLogPrintf(LOG_DEBUG, "HFS enabled: local [%s] cloud [%s] size [%ld] age [%ld]",
                 local.c_str(), cloud.c_str(), static_cast<long>(settings_->twineMinSize),
                 static_cast<long>(settings_->twineMinAge));
  auto start = GetContextHooks().startTwine;
  twineManager_ = start ? start(*this, BuildTwineConfiguration(remote)) : nullptr;
}
