// The cloud engine's one export: takes preload's services and hands back
// the makers of the cloud back ends.
#include <errno.h>
#include <pthread.h>

#include <new>

#include "cache/DiskCacheGlobals.h"
#include "clientfs/CloudBackEnds.h"
#include "clientfs/CloudEngine.h"
#include "clientfs/TestCachedMetadata.h"
#include "cloud/client/UpstreamManager.h"
#include "cloud/http/Digest.h"
#include "common/GlobalOptions.h"
#include "engine/EngineHost.h"
#include "notify/FileSyncManager.h"
#include "notify/NotificationMonitor.h"
#include "notify/NotificationsDispatchHub.h"
#include "tools/singletons/StaticGuard.h"

namespace {

// A maker over one factory: nothing thrown leaves the engine.
template <std::unique_ptr<RemoteClientFS> (*Make)()>
RemoteClientFS* MakeBackEnd(int* error) {
  try {
    if (std::unique_ptr<RemoteClientFS> fs = Make()) return fs.release();
    *error = EIO;
  } catch (const std::bad_alloc&) {
    *error = ENOMEM;
  } catch (...) {
    *error = EIO;
  }
  return nullptr;
}

TestCacheView* MakeTestCache(SharePersist* store, int* error) {
  try {
    return new TestCachedMetadata(store);
  } catch (const std::bad_alloc&) {
    *error = ENOMEM;
  } catch (...) {
    *error = EIO;
  }
  return nullptr;
}

// The change-notification hub lives in the engine: a process that touches
// no cloud path never loads it and starts none of its threads. The
// context's exit step has its queues send what they still hold.
bool StartNotifications() {
  if (!IsNotificationEnabled()) return false;
  NotificationsDispatchHub::CreateInstance();
  NotificationsDispatchHub::InstallAsChangeEventSink();
  NotificationsDispatchHub::Instance().LoadConfig();
  pthread_atfork(NotificationsDispatchHub::ForkPrepare, NotificationsDispatchHub::ForkParent,
                 NotificationsDispatchHub::ForkChild);
  // After the hub's senders: the configuration's watchers.
  if (NotificationMonitor* monitor = NotificationMonitor::Instance()) monitor->LoadConfig();
  return true;
}

// The receiving side works even with notifications off: a program that
// sets "user.lv.TrackChanges" gets a monitor on demand.
void InstallChangeReceiving(const CloudEngineHost& host) {
  SetEventMetadataResolver(host.eventMetadataMap);
  g_trackChangesHook.store([](const std::string& uri) {
    NotificationMonitor* monitor = NotificationMonitor::Instance();
    return monitor && monitor->RegisterWatcher(uri);
  });
  pthread_atfork(nullptr, nullptr, NotificationMonitor::AbandonInChild);
}

// The context's first fork step in a child, before its steps that reach
// the clouds: the statics, then the general pool of the cloud layers.
void ClearStaticsInChild() {
  on_fork_child_clear_statics();
  UpstreamManager::ResetInChild();
}

void StopNotifications() {
  NotificationMonitor::DestroyInstance();
  NotificationsDispatchHub::DestroyInstance(true);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tavo_engine_open(
    const CloudEngineHost* host, CloudEngineBackEnds* out) {
  if (!host || !out) return EINVAL;
  if (host->version != kCloudEngineVersion || host->size < sizeof(CloudEngineHost) ||
      out->size < sizeof(CloudEngineBackEnds)) {
    return EPROTO;
  }
  if (int error = SetEngineHost(*host)) return error;
  // Before any request: preload's exit steps still send some.
  tavo::http::EnsureCryptoInit();
  out->makeS3 = MakeBackEnd<MakeS3ClientFS>;
  out->makeGS = MakeBackEnd<MakeGSClientFS>;
  out->makeAZ = MakeBackEnd<MakeAZClientFS>;
  out->makeTestCache = MakeTestCache;
  out->clearStaticsInChild = ClearStaticsInChild;
  out->createCacheTiers = CreateDiskCacheGlobals;
  out->destroyCacheTiers = DestroyDiskCacheGlobals;
  out->stopPinning = DestroyDiskCacheFetchManager;
  out->flushCacheRecords = FlushDiskCacheRecords;
  try {
    InstallChangeReceiving(*host);
    if (StartNotifications()) out->stopNotifications = StopNotifications;
  } catch (...) {
    // Notifications are best effort: the cloud back ends work without them.
  }
  return 0;
}
