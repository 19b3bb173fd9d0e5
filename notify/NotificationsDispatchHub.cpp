// The dispatch hub's registry, intake and process-wide instance.
#include "notify/NotificationsDispatchHub.h"

#include <chrono>

#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "common/SplitPath.h"
#include "metadata/ChangeEvents.h"
#include "notify/BucketQueue.h"
#include "notify/NotificationConfig.h"
#include "notify/NotificationSender.h"
#include "notify/NotificationMonitor.h"
#include "notify/NotificationUri.h"
#include "notify/SyncInfo.h"
#include "notify/WireFormat.h"

namespace {

// Steady time, so that setting the system clock neither hastens nor delays a sender's removal.
int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Replaced, never freed, in a forked child: the parent's threads are gone.
std::atomic<NotificationsDispatchHub*> g_hub{nullptr};
std::mutex g_hubMutex;  // serialises creation and destruction

}  // namespace

// False as well when the process has no monitor to give.
bool EnsureWatcher(const std::string& uri) {
  NotificationMonitor* monitor = NotificationMonitor::Instance();
  return monitor && monitor->EnsureWatcher(uri);
}

NotificationsDispatchHub::NotificationsDispatchHub(SyncInfoCache* cache, bool queueWorkers)
    : cache_(cache), queueWorkers_(queueWorkers) {
  queues_.max_load_factor(1.0f);
  // Started in the body, when all members exist: the loop uses stop_, janitorMutex_ and
  // janitorWake_, which are declared after janitor_ and so constructed later.
  janitor_ = std::thread([this] { JanitorLoop(); });
}

NotificationsDispatchHub::~NotificationsDispatchHub() { Cleanup(); }

NotificationsDispatchHub& NotificationsDispatchHub::Instance() {
  // The usual call takes no lock. The second check under g_hubMutex keeps two first callers from
  // each creating a hub and its janitor thread.
  if (NotificationsDispatchHub* hub = g_hub.load()) return *hub;
  std::lock_guard<std::mutex> hold(g_hubMutex);
  if (!g_hub.load()) g_hub.store(new NotificationsDispatchHub);
  return *g_hub.load();
}

void NotificationsDispatchHub::CreateInstance() {
  std::lock_guard<std::mutex> hold(g_hubMutex);
  g_hub.store(new NotificationsDispatchHub);
}

void NotificationsDispatchHub::DestroyInstance(bool flush) {
  std::lock_guard<std::mutex> hold(g_hubMutex);
  // Cleared before the clean-up, so the event sink finds no hub and drops new events. Instance
  // waits on g_hubMutex meanwhile and then creates a new hub.
  NotificationsDispatchHub* hub = g_hub.exchange(nullptr);
  if (!hub) return;
  hub->Cleanup(flush);
  delete hub;
}

void NotificationsDispatchHub::InstallAsChangeEventSink() {
  SetChangeEventSink([](const std::vector<CollectedEvent>& events) {
    // Looked up for each batch and not captured, so a hub put in place by CreateInstance or
    // ForkChild receives events without installing the sink again.
    NotificationsDispatchHub* hub = g_hub.load();
    if (!hub) return;
    for (const CollectedEvent& c : events) {
      const uint8_t t = c.event.event_;
      if (hub->PushNotification(c.uri, c.event)) {
        CloudLogPrintf(LOG_DEBUG, "[ScCollectNotification] Successfully pushed notification: tid=%lld uri='%s' type=0x%02x (%s)\n",
                       static_cast<long long>(c.tid), c.uri.c_str(), t, EventTypeName(t).c_str());
      } else {
        CloudLogPrintf(LOG_TRACE, "[ScCollectNotification] Failed to push notification: tid=%lld uri='%s' type=0x%02x (%s)\n",
                       static_cast<long long>(c.tid), c.uri.c_str(), t, EventTypeName(t).c_str());
      }
    }
  });
}

// Takes the locks in the order hub, registry, crypto, so no other thread is halfway through work
// under them when the memory is copied. Code that needs more than one of them must keep this
// order, or a fork can deadlock.
void NotificationsDispatchHub::ForkPrepare() {
  g_hubMutex.lock();
  if (NotificationsDispatchHub* hub = g_hub.load()) hub->mutex_.lock();
  NotifyCryptoMutex().lock();
}

// Has to find the same hub that ForkPrepare locked; g_hubMutex, released last, keeps others from
// replacing it in between.
void NotificationsDispatchHub::ForkParent() {
  NotifyCryptoMutex().unlock();
  if (NotificationsDispatchHub* hub = g_hub.load()) hub->mutex_.unlock();
  g_hubMutex.unlock();
}

void NotificationsDispatchHub::ForkChild() {
  // The parent's hub, its janitor and its queue workers stay behind; its
  // mutex is held by this thread, so its keys can be read. A child that
  // does not exec changes files too, and must publish them.
  std::vector<std::string> keys;
  if (NotificationsDispatchHub* old = g_hub.load()) {
    for (const auto& [key, sender] : old->senders_) keys.push_back(key);
  }
  NotifyCryptoMutex().unlock();  // taken by this thread in ForkPrepare
  g_hubMutex.unlock();
  // Both resets come before the new hub, whose queue workers start as soon as the first sender is
  // registered.
  ResetPendingMatchesInChild();
  SyncInfoCacheResetInChild();
  // Made even if the parent had no hub, and with the default cache and workers. Counts are not
  // carried over: a sender registered three times in the parent starts at 1 here.
  g_hub.store(new NotificationsDispatchHub);
  for (const std::string& key : keys) (void)g_hub.load()->RegisterSender(key);
}

// The caller checks that root has no queue yet. Assigning over an entry could destroy the old
// queue, and join its worker, with mutex_ held. The queue keeps a pointer to this hub, so it has
// to stop before the hub goes.
std::shared_ptr<BucketQueue> NotificationsDispatchHub::StartQueue(const std::string& root) {
  auto queue = std::make_shared<BucketQueue>(root, this);
  queue->Start(queueWorkers_);
  queues_[root] = queue;
  return queue;
}

bool NotificationsDispatchHub::CreateSender(const std::string& key) {
  try {
    // The right side is evaluated before senders_[key] makes its entry, so a throwing constructor
    // leaves no null sender behind.
    senders_[key] = std::make_shared<NotificationSender>(key, cache_);
  } catch (const std::exception&) {
    CloudLogPrintf(LOG_WARNING, "Failed to create sender for '%s'", key.c_str());
    return false;
  }
  counts_[key] = 1;
  return true;
}

std::shared_ptr<NotificationSender> NotificationsDispatchHub::FindSender(const std::string& key) {
  auto it = senders_.find(key);
  if (it != senders_.end()) return it->second;
  const std::string first = senders_.empty() ? "" : senders_.begin()->first;
  const std::string last = senders_.size() > 1 ? senders_.rbegin()->first : "";
  CloudLogPrintf(LOG_DEV, "[BucketQueue] RegisteredSender: No sender for folder '%s' out of %i registered including '%s' '%s'",
                 key.c_str(), static_cast<int>(senders_.size()), first.c_str(), last.c_str());
  return nullptr;
}

// Tells whether the key awaits removal and, with cancel, takes it off the list. A key is listed at
// most once, since UnregisterSender asks here before adding, so the first match is enough.
bool NotificationsDispatchHub::Scheduled(const std::string& key, bool cancel) {
  for (auto it = removals_.begin(); it != removals_.end(); ++it) {
    if (it->first != key) continue;
    if (cancel) removals_.erase(it);
    return true;
  }
  return false;
}

std::shared_ptr<NotificationSender> NotificationsDispatchHub::RegisteredSender(const std::string& uri) {
  const std::string key = CanonicalNotificationUri(uri);
  std::lock_guard<std::mutex> hold(mutex_);
  return FindSender(key);
}

std::vector<std::string> NotificationsDispatchHub::SenderKeys() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, sender] : senders_) keys.push_back(key);
  return keys;
}

std::shared_ptr<BucketQueue> NotificationsDispatchHub::QueueFor(const std::string& root) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = queues_.find(root);
  return it == queues_.end() ? nullptr : it->second;
}

// A sender stays in senders_ during its removal delay, so presence alone does not mean it is in
// use; the removal list tells the two cases apart. Reviving keeps the same object, along with the
// events it has queued.
NotificationsDispatchHub::Added NotificationsDispatchHub::AddOrRevive(const std::string& key) {
  if (!senders_.count(key)) return CreateSender(key) ? Added::kCreated : Added::kFailed;
  if (!Scheduled(key, true)) return Added::kPresent;
  // UnregisterSender erased the count when it scheduled the removal, so counting starts again.
  counts_[key] = 1;
  return Added::kRevived;
}

// Each successful call adds one reference that UnregisterSender takes back: after two
// registrations, the second unregistration schedules the removal.
bool NotificationsDispatchHub::RegisterSender(const std::string& uri) {
  const std::string key = CanonicalNotificationUri(uri);
  std::lock_guard<std::mutex> hold(mutex_);
  switch (AddOrRevive(key)) {
    case Added::kFailed: return false;
    case Added::kCreated: CloudLogPrintf(LOG_DEV, "Registered sender %s", key.c_str()); break;
    case Added::kRevived: CloudLogPrintf(LOG_DEV, "ReRegistered sender %s", key.c_str()); break;
    case Added::kPresent:
      ++counts_[key];
      CloudLogPrintf(LOG_DEV, "UpRegistered sender %s", key.c_str());
      break;
  }
  const std::string root = SplitBucketUri(key).first;
  if (!root.empty() && !queues_.count(root)) {
    (void)StartQueue(root);
    CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Auto-created BucketQueue for '%s'", root.c_str());
  }
  return true;
}

// Can be repeated without adding references, so one UnregisterSender undoes any number of these
// calls. It starts no queue; PushNotification does that when an event needs one.
bool NotificationsDispatchHub::EnsureSender(const std::string& uri) {
  const std::string key = CanonicalNotificationUri(uri);
  std::lock_guard<std::mutex> hold(mutex_);
  switch (AddOrRevive(key)) {
    case Added::kFailed: return false;
    case Added::kCreated: CloudLogPrintf(LOG_DEV, "EnsureSender: registered sender %s", key.c_str()); break;
    case Added::kRevived:
      CloudLogPrintf(LOG_DEV, "EnsureSender: cancelled scheduled unregistration for %s", key.c_str());
      break;
    case Added::kPresent: break;
  }
  return true;
}

// The last reference does not remove the sender at once but leaves it to the janitor, so a quick
// new registration finds the same object.
void NotificationsDispatchHub::UnregisterSender(const std::string& uri) {
  std::shared_ptr<BucketQueue> released;
  {
    const std::string key = CanonicalNotificationUri(uri);
    std::lock_guard<std::mutex> hold(mutex_);
    if (!senders_.count(key)) {
      CloudLogPrintf(LOG_WARNING, "Trying to unregister non-existent sender: %s", key.c_str());
      return;
    }
    // During the removal delay the key has no count, so the lookup makes a 0 that drops to -1. The
    // call then takes the same path as a last reference, and the entry is erased again.
    int64_t& count = counts_[key];
    if (--count > 0) {
      CloudLogPrintf(LOG_DEV, "Unregistered sender for: %s, %lu remaining", key.c_str(),
                     static_cast<unsigned long>(count));
      return;
    }
    counts_.erase(key);
    // A removal already listed keeps its time. New ones go to the back with a constant delay, so
    // the list stays sorted by due time, which JanitorLoop relies on.
    if (!Scheduled(key, false)) removals_.emplace_back(key, MonotonicNs() + kRemovalDelayNs);
    auto q = queues_.find(key);
    if (q != queues_.end()) {
      released = std::move(q->second);
      queues_.erase(q);
      CloudLogPrintf(LOG_DEV, "Destroying BucketQueue for: %s (sender ref-count reached 0)", key.c_str());
    }
    CloudLogPrintf(LOG_DEV, "Unregistered sender for: %s", key.c_str());
  }
  released.reset();  // joins its worker, outside the mutex
}

bool NotificationsDispatchHub::EnsureSenderQueueAndWatcher(const std::string& uri) {
  (void)EnsureSender(uri);  // the watcher's answer is the one that counts
  EnsureBucketQueue(uri);
  return EnsureWatcher(uri);
}

// The text becomes the map key as given. PushNotification looks queues up by the root that
// SplitBucketUri returns, so only a queue under such a root gets events from it.
void NotificationsDispatchHub::EnsureBucketQueue(const std::string& uri) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (queues_.count(uri)) return;
  (void)StartQueue(uri);
  CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Created BucketQueue for '%s'", uri.c_str());
}

void NotificationsDispatchHub::DestroyBucketQueue(const std::string& uri) {
  // Declared outside the locked block, so the queue is released at the end of the function, after
  // the unlock. Senders stay registered, and a later event for one of them starts a new queue.
  std::shared_ptr<BucketQueue> released;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto q = queues_.find(uri);
    if (q == queues_.end()) return;
    released = std::move(q->second);
    queues_.erase(q);
  }
  CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Destroying BucketQueue for '%s'", uri.c_str());
}

bool NotificationsDispatchHub::HasSender(const std::string& uri) { return RegisteredSender(uri) != nullptr; }

void NotificationsDispatchHub::LoadConfig() {
  const bool set = !GetNotificationConfig().empty();
  std::optional<std::vector<std::string>> read = LoadConfiguredUris("NotificationsDispatchHub", "senders");
  if (!read) {
    // Without a configured file, having nothing to read is normal and stays silent.
    if (set) CloudLogPrintf(LOG_WARNING, "[NotificationsDispatchHub] failed to read notification config");
    return;
  }
  const std::vector<std::string>& uris = *read;
  if (uris.empty()) return;
  unsigned long done = 0;
  for (const std::string& uri : uris) {
    try {
      (void)RegisterSender(uri);  // a refused one is logged by the registration
      ++done;
    } catch (const std::exception& e) {
      CloudLogPrintf(LOG_WARNING, "Failed to init notification sender '%s' with err '%s'", uri.c_str(), e.what());
    }
  }
  CloudLogPrintf(LOG_DEV, "Set up %lu senders out of %lu", done, static_cast<unsigned long>(uris.size()));
}

bool NotificationsDispatchHub::PushNotification(const std::string& uri, const FileSyncEvent& event) {
  CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] PushNotification(uri): uri='%s' type=0x%02x (%s) arg1='%s' match_id=%lld",
                 uri.c_str(), event.event_, EventTypeName(event.event_).c_str(), event.arg1_.c_str(),
                 static_cast<long long>(event.match_id));
  std::string path = uri;
  if ((event.event_ & kEventIsDir) && !path.empty() && path.back() == '/') path.pop_back();
  DirBase split = SplitPathDirBase(path);
  if (split.base.empty()) return false;
  return PushNotification(split.dir, split.base, event);
}

// True means that the bucket's queue was given the event, not that it was sent. If the queue
// exists, no sender is looked up here.
bool NotificationsDispatchHub::PushNotification(const std::string& dir, const std::string& file,
                                                const FileSyncEvent& event) {
  CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] PushNotification(dir+file): dir='%s' file='%s' type=0x%02x (%s) match_id=%lld",
                 dir.c_str(), file.c_str(), event.event_, EventTypeName(event.event_).c_str(),
                 static_cast<long long>(event.match_id));
  // Splits dir as it stands, so it must already carry its scheme; only the sender lookup below
  // uses the canonical form.
  auto [root, inBucket] = SplitBucketUri(dir);
  if (root.empty()) {
    CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Cannot extract bucket from '%s'", dir.c_str());
    return false;
  }
  std::shared_ptr<BucketQueue> queue;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto q = queues_.find(root);
    if (q != queues_.end()) {
      // The copy keeps the queue alive after the unlock, even if another thread takes it out of
      // the registry.
      queue = q->second;
    } else if (FindSender(CanonicalNotificationUri(dir))) {
      // A sender without a queue would hold its events for ever: nothing
      // else drives its sends. Give the bucket its queue.
      queue = StartQueue(root);
      CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Created BucketQueue for '%s'", root.c_str());
    }
  }
  if (!queue) {
    CloudLogPrintf(LOG_DEV, "No sender registered for '%s'", dir.c_str());
    return false;
  }
  // Outside the block above, because the registry mutex must not be held while the queue takes its
  // own.
  if (queue->Intake(inBucket, file, event)) queue->Wake();
  return true;
}

// Wakes every 100 ms, so a sender goes between 5 and about 5.1 seconds after its last
// unregistration, or later if the registry is busy.
void NotificationsDispatchHub::JanitorLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(janitorMutex_);
      janitorWake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_.load(); });
    }
    if (stop_) return;
    std::lock_guard<std::mutex> hold(mutex_);
    const int64_t now = MonotonicNs();
    // The front is the earliest due, so the scan ends at the first entry that is not.
    while (!removals_.empty() && removals_.front().second <= now) {
      const std::string key = removals_.front().first;
      CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Unregistered sender '%s'", key.c_str());
      // Drops only the registry's reference; whoever got the sender from RegisteredSender can
      // finish with it.
      senders_.erase(key);
      removals_.pop_front();
    }
  }
}

// Shuts down in a fixed order: janitor, queues, senders. A second call returns at once, so the
// destructor does nothing more after DestroyInstance has cleaned up with its own flush choice.
void NotificationsDispatchHub::Cleanup(bool flush) {
  if (stop_.load() && !janitor_.joinable()) return;  // already cleaned up
  CloudLogPrintf(LOG_WARNING, "[NotificationsDispatchHub] Cleaning up");
  {
    std::lock_guard<std::mutex> hold(janitorMutex_);
    // Set under janitorMutex_, so the change cannot fall between the janitor's check and its wait,
    // where the wake-up would be lost and the join delayed by up to 100 ms.
    stop_ = true;
  }
  janitorWake_.notify_all();
  if (janitor_.joinable()) janitor_.join();
  std::unordered_map<std::string, std::shared_ptr<BucketQueue>> queues;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Taken out under the lock but stopped without it, since a worker being joined may itself be
    // waiting for mutex_.
    queues.swap(queues_);
  }
  // The senders are still registered at this point, so a queue that flushes can find them; they
  // are released only after the last queue has stopped.
  for (auto& [root, queue] : queues) queue->Stop(flush);
  queues.clear();
  std::map<std::string, std::shared_ptr<NotificationSender>> senders;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    senders.swap(senders_);
  }
  senders.clear();
  CloudLogPrintf(LOG_WARNING, "[NotificationsDispatchHub] Cleaned up");
}
