// The bucket queue's intake, its worker and its sends.
#include "notify/BucketQueue.h"

#include <algorithm>
#include <chrono>

#include "cloud/http/CurlTransfer.h"
#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "metadata/ChangeEvents.h"
#include "notify/NotificationSender.h"
#include "notify/NotificationsDispatchHub.h"

namespace {

// Turns events handed in by program threads into sends made from one worker thread. Intake files
// an event in pending_ or straight into a directory's batch; its true result is the caller's cue
// to call Wake, since Intake notifies nobody. A tick swaps the batches out under mutex_, sends
// with the mutex free, then puts back those that still carry a state, merged with what arrived
// meanwhile. multi_, delayed_ and last_ have no lock and belong to the thread that runs the ticks.
// Start creates the transfer handle the sends use, so it comes before the first tick.
constexpr int64_t kStaleMicros = 10'000'000;

// A woken worker lets intake settle before its tick: the operations of one
// command (a time set as a change-time and a modification-time event, the
// close that follows) arrive within a few milliseconds of each other, and
// up to about ten apart on a loaded machine. A tick between them would send
// the first alone, and the folder, changed again in the next tick, would
// enter the burst state: the rest would reach the bucket root as a summary,
// never one by one. The gathering ends after kGatherQuiet without a new
// wake-up, and never lasts beyond kGatherMost: a steady stream still gets
// its ticks, and the first tick of a burst stays small enough to go out one
// by one before the burst is summarised.
constexpr std::chrono::milliseconds kGatherQuiet{12};
constexpr std::chrono::milliseconds kGatherMost{30};

// Steady time for measuring the burst interval, which a change of the system clock must not
// stretch or cut. It can't be compared with event creation times; GraduateStale measures those
// against WallClockMicros.
int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True when at least one of bits 2 to 4 is set and bits 0, 1 and 5 are clear; the top two bits
// play no part. So 0x04 and 0xc4 qualify, 0x24 fails on bit 5, and 0x40 fails because nothing is
// left under 0x3f.
bool MetadataOnly(uint8_t t) { return (t & 0x3f) != 0 && (t & 0x23) == 0; }

}  // namespace

BucketQueue::BucketQueue(std::string bucket, NotificationsDispatchHub* hub) : bucket_(std::move(bucket)), hub_(hub) {
  batches_.max_load_factor(1.0f);
}

// Stops without flush, so events still held are dropped unless Stop(true) ran before. The join is
// required: destroying a std::thread that is still joinable terminates the process.
BucketQueue::~BucketQueue() { Stop(); }

void BucketQueue::Start(bool worker) {
  multi_ = tavo::http::NewMultiHandle();
  if (!multi_) {
    CloudLogPrintf(LOG_WARNING, "[BucketQueue] Failed to init curl_multi for '%s' \u2014 worker not started",
                   bucket_.c_str());
    return;
  }
  // Cleared before the thread exists, so that a queue started again after Stop does not leave its
  // loop at once.
  stop_ = false;
  if (!worker) return;
  worker_ = std::thread([this] { WorkerLoop(); });
  CloudLogPrintf(LOG_DEV, "[BucketQueue] Started worker for '%s'", bucket_.c_str());
}

// A second call does nothing: the join leaves worker_ not joinable and the cleanup leaves multi_
// null, so the destructor may follow an explicit Stop. Without a worker there is no last pass,
// whatever flush says.
void BucketQueue::Stop(bool flush) {
  if (worker_.joinable()) {
    {
      // stop_ is atomic, yet it is set under mutex_: the worker tests it and goes to sleep under
      // the same mutex, so the notification can't fall between the two and be missed until the
      // interval runs out.
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
      wakeFlag_ = true;
      flushOnStop_ = flush;
    }
    wake_.notify_one();
    worker_.join();
  }
  // This has to follow the join, because a last tick may still be sending through multi_.
  if (multi_) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    CloudLogPrintf(LOG_DEV, "[BucketQueue] Stopped worker for '%s'", bucket_.c_str());
  }
}

// Counts completed events too while they are held back behind a lower id.
size_t BucketQueue::PendingCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  return pending_.size();
}

void BucketQueue::Wake() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    wakeFlag_ = true;
  }
  wake_.notify_one();
}

// Files an event by its completed bit, its id and its kind. A start waits in pending_ under its
// match id, where a second start with the same id replaces the first. A completion that finds its
// start marks it, and the batch later gets the start as stored, not the completion.
bool BucketQueue::Intake(const std::string& dir, const std::string& file, const FileSyncEvent& e) {
  const uint8_t t = e.event_;
  const int64_t m = e.match_id;
  std::lock_guard<std::mutex> hold(mutex_);
  if (!(t & kEventCompleted)) {
    pending_[m] = PendingEvent{dir, file, e, false};
    CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Pending event id=%lld for '%s/%s'", static_cast<long long>(m),
                   dir.c_str(), file.c_str());
    // A metadata event is marked completed at once but still passes through pending_ to keep its
    // place: with id 5 waiting, a metadata event with id 6 stays behind it and the result is
    // false.
    if (!MetadataOnly(t)) return false;
    pending_[m].completed = true;
    CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Auto-completed metadata event id=%lld type=0x%02x",
                   static_cast<long long>(m), t & 0x3f);
    return DrainCompleted();
  }
  if (MetadataOnly(t))
    CloudLogPrintf(LOG_WARNING, "[NotificationsDispatchHub] Unexpected COMPLETED for metadata event id=%lld type=0x%02x '%s'",
                   static_cast<long long>(m), t & 0x3f, file.c_str());
  auto it = pending_.find(m);
  if (it != pending_.end()) {
    it->second.completed = true;
    CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Marked completed id=%lld for '%s'", static_cast<long long>(m),
                   file.c_str());
    return DrainCompleted();
  }
  // A completion whose start is not held goes into the batch itself, past any lower ids still
  // waiting in pending_.
  if (m != 0 && (t & 0x3f) != 0) {
    batches_[dir].events.push_back(e);
    CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Direct-graduated COMPLETED event for '%s'", file.c_str());
    return true;
  }
  // Of the completions with id 0 that matched nothing, just a create with no other bit of 0x23 set
  // is taken; the rest are ignored and wake nobody.
  if (m == 0 && (t & 0x23) == kEventCreated) {
    batches_[dir].events.push_back(e);
    CloudLogPrintf(LOG_DEV, "[NotificationsDispatchHub] Direct-graduated S3-completion CREATED_COMPLETED for '%s'",
                   file.c_str());
    return true;
  }
  return false;
}

// Moves completed events from the front of the id-ordered map and stops at the first one still
// waiting. With 3 waiting and 4 and 5 completed nothing moves; once 3 completes, all three go, in
// that order.
bool BucketQueue::DrainCompleted() {
  bool moved = false;
  while (!pending_.empty() && pending_.begin()->second.completed) {
    auto it = pending_.begin();
    batches_[it->second.dir].events.push_back(it->second.event);
    CloudLogPrintf(LOG_DEV, "[BucketQueue] Drained completed event id=%lld for '%s/%s'",
                   static_cast<long long>(it->first), it->second.dir.c_str(), it->second.file.c_str());
    pending_.erase(it);
    moved = true;
  }
  return moved;
}

void BucketQueue::GraduateStale(bool all) {
  DrainCompleted();
  const int64_t now = WallClockMicros();
  while (!pending_.empty()) {
    auto it = pending_.begin();
    PendingEvent& p = it->second;
    // Only the front entry's age is tested, as it is the one blocking the rest. A front 12 s old
    // is released, and completed entries behind it follow through DrainCompleted; one exactly 10 s
    // old still waits. With all set, age doesn't count and the map is emptied.
    if (!all && now - p.event.event_created_timestamp_ <= kStaleMicros) break;
    CloudLogPrintf(LOG_DEV, "[BucketQueue] Force-graduating stale event for '%s/%s'", p.dir.c_str(), p.file.c_str());
    // The collector keys the path with one "/" after the bucket's top level.
    const std::string path = bucket_ + (p.dir == "/" ? "" : p.dir) + "/" + p.file;
    // p and it->first refer into the map entry, so both uses must come before the erase.
    ForgetPendingMatch(path, p.event.event_ & 0x7f, it->first);
    batches_[p.dir].events.push_back(p.event);
    pending_.erase(it);
    DrainCompleted();
  }
}

void BucketQueue::WorkerLoop() {
  const int interval = GlobalOptions::BucketQueueIntervalMs();
  CloudLogPrintf(LOG_DEV, "[BucketQueue] Worker loop started for '%s' (interval=%dms)", bucket_.c_str(), interval);
  for (;;) {
    bool final = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto woken = [this] { return wakeFlag_ || stop_.load(); };
      // Running out of time also leads to a tick: stale events, delayed directory events and the
      // batch states move on even when nothing wakes the worker.
      wake_.wait_for(lock, std::chrono::milliseconds(interval), woken);
      if (wakeFlag_ && !stop_) {
        const auto most = std::chrono::steady_clock::now() + kGatherMost;
        do {
          // Reset before waiting, or the predicate would hold at once and the loop would spin.
          // With wake-ups at 0, 8 and 16 ms the quiet deadline moves from 12 to 20 to 28 ms;
          // further ones can push it no later than 30.
          wakeFlag_ = false;
        } while (wake_.wait_until(lock, std::min(std::chrono::steady_clock::now() + kGatherQuiet, most), woken) &&
                 !stop_ && std::chrono::steady_clock::now() < most);
      }
      if (stop_) final = flushOnStop_;
      // A stop without flush leaves here and drops what is held; with flush, one final tick runs
      // first.
      if (stop_ && !final) break;
    }
    Tick(final);
    if (final) break;
  }
  CloudLogPrintf(LOG_DEV, "[BucketQueue] Worker loop stopped for '%s'", bucket_.c_str());
}

void BucketQueue::Tick(bool final) {
  last_ = final;
  BatchMap taken;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Cleared in the same locked section that takes the batches, so a Wake during the sends sets
    // it anew and leads to another tick.
    wakeFlag_ = false;
    GraduateStale(final);
    taken.swap(batches_);
    batches_.max_load_factor(1.0f);
  }
  // Walked before ProcessBatches, so an entry added in this tick is first counted in the next.
  // With ticksLeft 1 it goes out in that next tick, with 2 in the one after.
  for (size_t i = 0; i < delayed_.size();) {
    DelayedDirectoryEvent& d = delayed_[i];
    if (final || d.ticksLeft-- <= 1) {
      SendDirectoryModified(d.dir, d.createdUs);
      delayed_.erase(delayed_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (taken.empty()) return;
  ProcessBatches(taken, final);
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& [dir, batch] : taken) {
    // A batch back in state 0 has no events left, so dropping it loses nothing and keeps idle
    // directories out of the map. Batches in states 1 and 2 go back even when empty, since their
    // next step depends on seeing a quiet tick.
    if (batch.state == 0) continue;
    auto arrived = batches_.find(dir);
    if (arrived != batches_.end()) {
      // Held events stay ahead of those that came in during the sends, so the batch keeps its
      // order of arrival.
      batch.events.insert(batch.events.end(), arrived->second.events.begin(), arrived->second.events.end());
      batches_.erase(arrived);
    }
    batches_[dir] = std::move(batch);
  }
}

// Steps each directory through its states. A first group is sent and leads to state 1; a quiet
// tick then returns to 0, while new events lead to 2 and are held. In state 2 they go out as one
// summary once burstNs has passed since the last send, and the next quiet tick returns to 0. With
// a limit of 20, a first group of 20 goes one by one and one of 21 as a summary.
void BucketQueue::ProcessBatches(BatchMap& batches, bool final) {
  const size_t threshold = static_cast<size_t>(GlobalOptions::BucketQueueEventLimit());
  // Widened before multiplying: in 32 bits the product would overflow from 2148 ms on.
  const int64_t burstNs = static_cast<int64_t>(GlobalOptions::BucketQueueAgeMs()) * 1'000'000;
  const int delayTicks = GlobalOptions::BucketQueueRepeatCount();
  const int64_t now = MonotonicNs();
  for (auto it = batches.begin(); it != batches.end();) {
    const std::string& dir = it->first;
    DirectoryBatch& b = it->second;
    if (final) {
      // The process is ending: what is held goes out now, summarised when
      // the directory was busy.
      if (b.events.size() > threshold || (b.state == 2 && (b.dirty || !b.events.empty()))) {
        SendCoarseGrained(dir);
      } else if (!b.events.empty()) {
        SendFineGrained(dir, b.events);
        // No later tick will come to run a delay, so the directory event follows at once.
        SendDirectoryModified(dir, b.events.front().event_created_timestamp_);
      }
      it = batches.erase(it);
      continue;
    }
    switch (b.state) {
      case 0:
        if (b.events.empty()) {
          it = batches.erase(it);
          continue;
        }
        if (b.events.size() > threshold) {
          SendCoarseGrained(dir);
        } else {
          // Copied out because the events are cleared below. The receiver compares this time with
          // those of the per-file events it has noted, and skips the directory event when one is
          // equal.
          const int64_t created = b.events.front().event_created_timestamp_;
          SendFineGrained(dir, b.events);
          if (delayTicks < 1) {
            SendDirectoryModified(dir, created);
          } else {
            delayed_.push_back(DelayedDirectoryEvent{dir, created, delayTicks});
          }
        }
        b.events.clear();
        b.lastSendNs = now;
        b.state = 1;
        break;
      case 1:
        if (b.events.empty()) {
          b.state = 0;
        } else {
          b.dirty = true;
          b.state = 2;
        }
        break;
      case 2:
        if (b.events.empty()) {
          if (b.dirty) {
            SendCoarseGrained(dir);
            b.lastSendNs = now;
          }
          b.dirty = false;
          b.state = 0;
        } else if (now - b.lastSendNs < burstNs) {
          b.dirty = true;
        } else {
          SendCoarseGrained(dir);
          b.events.clear();
          b.lastSendNs = now;
          b.dirty = false;
        }
        break;
      default:
        break;
    }
    ++it;
  }
}

void BucketQueue::SendFineGrained(const std::string& dir, const std::vector<FileSyncEvent>& events) {
  const std::string folder = bucket_ + dir;
  // The shared pointer keeps the sender alive through the transfer. Without a sender the events
  // are dropped, and the batch moves on as if they had been sent.
  std::shared_ptr<NotificationSender> sender = hub_->RegisteredSender(folder);
  if (!sender) {
    CloudLogPrintf(LOG_DEV, "[BucketQueue] No sender for fine-grained '%s'", folder.c_str());
    return;
  }
  for (const FileSyncEvent& e : events) {
    CloudLogPrintf(LOG_DEV, "[BucketQueue] SendFineGrained: dir='%s' type=0x%02x (%s) arg1='%s' match_id=%lld",
                   folder.c_str(), e.event_, EventTypeName(e.event_).c_str(), e.arg1_.c_str(),
                   static_cast<long long>(e.match_id));
    (void)sender->Push(e);  // always true
  }
  CloudLogPrintf(LOG_DEV, "[BucketQueue] SendFineGrained: processing %zu events for '%s'", events.size(),
                 folder.c_str());
  (void)sender->SendQueued(multi_, last_);  // failures are the sender's to report
}

// what serves as a switch for logging: null, as passed for directory events, keeps both messages
// quiet. dir is used for the log alone, as the event already carries it.
void BucketQueue::SendToRoot(const FileSyncEvent& e, const char* what, const std::string& dir) {
  std::shared_ptr<NotificationSender> sender = hub_->RegisteredSender(bucket_);
  if (!sender) {
    if (what) CloudLogPrintf(LOG_DEV, "[BucketQueue] No sender for bucket root '%s'", bucket_.c_str());
    return;
  }
  if (what)
    CloudLogPrintf(LOG_DEV, "[BucketQueue] SendCoarseGrained: bucket='%s' dir='%s' type=0x%02x (%s)", bucket_.c_str(),
                   dir.c_str(), e.event_, EventTypeName(e.event_).c_str());
  (void)sender->Push(e);  // always true
  (void)sender->SendQueued(multi_, last_);  // failures are the sender's to report
}

void BucketQueue::SendCoarseGrained(const std::string& dir) {
  // Stamped with the present time, not with that of a held event, so the receiver's check for an
  // equal time is not meant to match it.
  SendToRoot(FileSyncEvent(kEventMultipleChanges, dir, "", ~uint64_t{0}, 0, WallClockMicros()), "coarse", dir);
}

void BucketQueue::SendDirectoryModified(const std::string& dir, int64_t createdUs) {
  SendToRoot(FileSyncEvent(kEventDirModified, dir, "", ~uint64_t{0}, 0, createdUs ? createdUs : WallClockMicros()),
             nullptr, dir);
}
