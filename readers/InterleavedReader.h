// InterleavedReader<Client>: the reader of kind "ilvd" (type 2) for reads
// that advance through an object in one or several interleaved sequential
// streams. The object is covered by segments (RemoteDataSegment), each an
// independent read-ahead stream with download tokens, kept in an interval
// tree by byte range; a read goes to the segment whose range holds it.
//
// A read landing far past where its segment expects the next one splits
// the segment ("Mitosis"): the new part reads ahead from there while the
// old part keeps serving its own stream. A small predictor learns the
// usual stream length and treats far jumps off that grid as random reads.
// When the machinery cannot deliver (no progress within 2 s, a failed
// chunk read, a starved read, too many direct reads in a row) the reader
// turns random for good: every later read is one exact ranged fetch, and
// its transition offset 1 tells a hybrid reader to replace it.
//
// Any number of threads may read at once. Lock order: the tree mutex, a
// segment's state mutex, the starvation mutex, the random-reader mutex,
// the interval cache's mutexes. No cloud request, progress wait or dump
// runs under the tree mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <unordered_map>

#include "cache/ColdCache.h"
#include "cache/DiskCache.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ReaderSettings.h"
#include "read/IntervalTree.h"
#include "readers/CloudReader.h"
#include "readers/IntervalCache.h"
#include "readers/RandomReader.h"
#include "readers/ReadSettings.h"
#include "readers/ReaderClock.h"
#include "readers/RemoteDataSegment.h"
#include "readers/ThreadPoolWrapper.h"

// How long a read waits for its segment's read-ahead to pass it.
inline constexpr int64_t kProgressWaitNs = 2000000000;
// How long a read may find nothing, with no byte delivered meanwhile,
// before it counts as starved.
inline constexpr int64_t kStarvedReadNs = 500999999;
// A purged chunk this close below the reader's start is the start's own
// neighbourhood: its direct read does not count toward random mode.
inline constexpr uint64_t kNearStartBytes = 8388608;

// TAVO_STARVED turns starvation detection off when it holds '0' or "off".
bool StarvationCheckFromText(const char* text);

template <class Client>
class InterleavedReader : public CloudReader {
 public:
  using Segment = RemoteDataSegment<Client>;
  using SegmentTree = Intervals::IntervalTree<unsigned long, std::shared_ptr<Segment>>;

  // startOffset: where the reader starts (first segment, reset point);
  // endOffset: the object size. coldCache may be empty; then the object's
  // cold cache from the registry when useColdCacheRegistry.
  InterleavedReader(int threads, std::shared_ptr<Client>& client, const RemoteObjectInfo& objectInfo,
                    const std::shared_ptr<ThreadPoolWrapper>& poolWrapper, uint64_t startOffset, uint64_t endOffset,
                    DownloadTokens* downloadTokens, std::shared_ptr<ColdCache> coldCache, bool useColdCacheRegistry,
                    const std::string& kindName)
      : objectInfo_(objectInfo),
        client_(client),
        coldCache_(coldCache ? std::move(coldCache)
                             : (useColdCacheRegistry ? ColdCacheRegistry::Inst().GetOrCreate(objectInfo) : nullptr)),
        cache_(static_cast<uint64_t>(threads), client, objectInfo, poolWrapper, downloadTokens, startOffset,
               coldCache_, kindName),
        startOffset_(startOffset),
        endOffset_(endOffset),
        downloadTokens_(downloadTokens) {
    srand(static_cast<unsigned>(time(nullptr)));
  }

  ~InterleavedReader() override {
    {
      std::lock_guard<std::mutex> lock(randomReaderMutex_);
      if (randomReader_) randomReader_->SetError();
    }
    std::lock_guard<std::mutex> lock(treeMutex_);
    for (const auto& interval : segments_.AllIntervals()) interval.value->Retire();
    segments_.Clear();
  }

  void Start() override {
    CloudLogPrintf(LOG_DEV, "[%s] New interleaved reader: %s starting at %lu", objectInfo_.GetName().c_str(),
                   ShortId().c_str(), static_cast<unsigned long>(startOffset_));
    ApplyEnvSettings();
    CountBytesBelowStart();
    std::lock_guard<std::mutex> lock(treeMutex_);
    AddFirstSegment();
  }

  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool) override {
    if (randomMode_) return RandomRead(buffer, offset, length);
    // Idle, mostly read chunks leave for the cold cache instead of piling
    // up; the sweep itself runs at most once per 100 ms.
    cache_.CollectGarbage(0);
    std::shared_ptr<Segment> target;
    {
      std::unique_lock<std::mutex> lock(treeMutex_);
      if (segments_.empty()) {
        CloudLogPrintf(LOG_DEV, "[%s|%s] Tree empty, resetting reader state and creating new segment [%llu, %llu]",
                       ShortId().c_str(), Name().c_str(), U(startOffset_), U(endOffset_));
        ResetState();
        target = AddFirstSegment();
      } else {
        auto hits = segments_.FindContainingPoint(offset);
        if (hits.size() != 1) {
          CloudLogPrintf(LOG_DEV, "[%s|%s] Out of bounds read @ %llu", ShortId().c_str(), Name().c_str(), U(offset));
          lock.unlock();
          int64_t n = cache_.ReadAt(buffer, offset, length);
          CloudLogPrintf(LOG_DEV, "Read %llu @ %llu returned: %lld", U(length), U(offset), static_cast<long long>(n));
          return n > 0 ? n : DirectReadAndAccount(buffer, offset, length, true);
        }
        target = ChooseSegment(hits.front(), offset);
        if (!target) {
          lock.unlock();
          return RandomRead(buffer, offset, length);
        }
        target->NoteRead(offset, length);
      }
    }
    if (randomMode_) return RandomRead(buffer, offset, length);
    if (!target->WaitForProgress(offset, kProgressWaitNs)) {
      DumpState();
      CloudLogPrintf(LOG_DEV,
                     "[%s|%s] Session timed out while waiting for read session to start. Make a direct request and "
                     "switch to random mode.",
                     ShortId().c_str(), Name().c_str());
      SwitchToRandomMode();
      return DirectReadAndAccount(buffer, offset, length, true);
    }
    bool fullyServed = false;
    int64_t n = target->Read(buffer, offset, length, fullyServed);
    std::unique_lock<std::mutex> lock(treeMutex_);
    target->PassSurplusTokens();
    CloudLogPrintf(LOG_DEV, "[%s|%s] Read request %llu @ %llu returned: %lld", ShortId().c_str(), Name().c_str(),
                   U(length), U(offset), static_cast<long long>(n));
    if (n > 0) {
      directReads_ = 0;
      if (fullyServed) RetireSegment(target, true);
      return n;
    }
    if (n == -1) {
      lock.unlock();
      CloudLogPrintf(LOG_DEV, "[%s|%s] IO problem. Make a direct request and switch to random mode.",
                     ShortId().c_str(), Name().c_str());
      DumpState();
      SwitchToRandomMode();
      return DirectReadAndAccount(buffer, offset, length, true);
    }
    if (n == -2) {
      lock.unlock();
      CloudLogPrintf(LOG_DEV, "[%s|%s] Read out of bounds due to purged chunk. Make a direct request.",
                     ShortId().c_str(), Name().c_str());
      DumpState();
      bool nearStart = offset < startOffset_ && startOffset_ - offset < kNearStartBytes;
      return DirectReadAndAccount(buffer, offset, length, !nearStart);
    }
    if (starvationCheck_ && IsReadStarved(offset)) {
      lock.unlock();
      CloudLogPrintf(LOG_DEV,
                     "[%s|%s] Read request %llu @ %llu seems to be starved. Make a direct request and switch to "
                     "random mode.",
                     ShortId().c_str(), Name().c_str(), U(length), U(offset));
      DumpState();
      ForgetStarvedRead(offset);
      SwitchToRandomMode();
      return DirectReadAndAccount(buffer, offset, length, true);
    }
    return 0;
  }

  int64_t DirectRead(char* buffer, uint64_t offset, uint64_t length) override {
    CloudLogPrintf(LOG_TRACE, "Performing direct cloud read at offset %llu", U(offset));
    std::shared_ptr<RandomReader<Client>> reader;
    {
      std::lock_guard<std::mutex> lock(randomReaderMutex_);
      if (!randomReader_) randomReader_ = std::make_shared<RandomReader<Client>>(client_, objectInfo_, 4);
      reader = randomReader_;
    }
    return reader->Read(buffer, offset, length, false);
  }

  int64_t DirectReadAndAccount(char* buffer, uint64_t offset, uint64_t length, bool countTowardRandom) {
    if (CloudLogIsEnabled(LOG_DEV))
      CloudLogPrintf(LOG_DEV, "[%s|%s] Performing direct cloud read: %llu @ %llu", ShortId().c_str(), Name().c_str(),
                     U(length), U(offset));
    if (countTowardRandom) CountDirectRead();
    int64_t n = DirectRead(buffer, offset, length);
    if (n > 0) {
      MarkConsumed(offset, length);
      cache_.RecordCloudRead(static_cast<uint64_t>(n));
    }
    return n;
  }

  void SetError() override { cache_.SetError(); }

  // Bytes that reached the program by another path count as served by the
  // segments that cover them.
  void MarkConsumed(uint64_t offset, uint64_t length) override {
    std::lock_guard<std::mutex> lock(treeMutex_);
    uint64_t position = offset, remaining = length;
    while (remaining > 0) {
      auto hits = segments_.FindContainingPoint(position);
      if (hits.size() != 1) return;
      const auto& hit = hits.front();
      uint64_t n = position + remaining <= hit.high + 1 ? remaining : hit.high + 1 - position;
      bool fullyServed = false;
      hit.value->MarkConsumed(position, n, fullyServed);
      if (fullyServed) RetireSegment(hit.value, false);
      position += n;
      remaining -= n;
    }
  }

  int GetReaderType() override { return kInterleavedReader; }

  void DumpState() override {
    if (!diagnostics_) return;
    PrintDiagnostics(DescribeObjectInfo(objectInfo_));
    PrintDiagnostics(DescribeSegments());
    PrintDiagnostics(cache_.Dump());
  }

  void ApplyEnvSettings() {
    starvationCheck_ = StarvationCheckFromText(GetEnv("TAVO_STARVED"));
    diagnostics_ = GetEnv("TAVO_DIAG") != nullptr;
  }

  // The bytes of the start's chunk below the start are not this stream's
  // to read (a hybrid's cluster reader served them, or the program began
  // past them): they count as consumed, so that chunk leaves the cache
  // once the stream has read the rest of it, as every later chunk does,
  // instead of holding its bytes and token until the window moves 128 MiB on.
  void CountBytesBelowStart() {
    uint64_t below = startOffset_ % cache_.ChunkSize();
    if (below != 0) cache_.MarkConsumed(startOffset_ - below, below);
  }

  void CountDirectRead() {
    uint64_t previous = directReads_.fetch_add(1);
    if (previous >= GetRandomSwitchThreshold()) SwitchToRandomMode();
  }

  void SwitchToRandomMode() {
    CloudLogPrintf(LOG_TRACE, "[SeqReader: %s] Switching to Random mode", objectInfo_.ObjectKey().c_str());
    randomMode_ = true;
    SetTransitionOffset(1);
  }

  // True when a read at offset has found nothing for more than 500999999
  // ns with no byte delivered by the cache meanwhile.
  bool IsReadStarved(uint64_t offset) { return FoundNothingFor(offset, kStarvedReadNs); }
  // True when reads at offset have found nothing for more than boundNs with
  // no byte delivered by the cache meanwhile; the first such read starts
  // the count, a delivered byte restarts it.
  bool FoundNothingFor(uint64_t offset, int64_t boundNs) {
    std::lock_guard<std::mutex> lock(starvationMutex_);
    int64_t now = ReaderNowNs();
    uint64_t served = cache_.GetBytesServed();
    auto it = starvedReads_.find(offset);
    if (it == starvedReads_.end()) {
      starvedReads_.emplace(offset, StarvedRead{now, served});
      return false;
    }
    if (it->second.servedSnapshot != served) {
      it->second = StarvedRead{now, served};
      return false;
    }
    return now - it->second.firstSeen > boundNs;
  }
  void ForgetStarvedRead(uint64_t offset) {
    std::lock_guard<std::mutex> lock(starvationMutex_);
    starvedReads_.erase(offset);
  }

  // The predictor: a stream length seen in at least a tenth of the samples
  // sets the estimate, or narrows it to the common divisor.
  void RecordSegmentLength(uint64_t length) {
    if (++segmentSamples_ == kSampleLimit) {
      segmentSamples_ = 0;
      segmentLengthCounts_.clear();
    }
    auto it = segmentLengthCounts_.find(length);
    if (it == segmentLengthCounts_.end()) {
      segmentLengthCounts_.emplace(length, 1);
      return;
    }
    it->second += 1;
    if (static_cast<double>(it->second) / static_cast<double>(segmentSamples_) >= 0.1)
      estimatedSegmentSize_ = estimatedSegmentSize_ == 0 ? length : std::gcd(estimatedSegmentSize_, length);
  }

  std::string DescribeSegments() {
    std::lock_guard<std::mutex> lock(treeMutex_);
    std::ostringstream out;
    out << "Tree content:\n";
    for (const auto& interval : segments_.AllIntervals()) {
      Segment& s = *interval.value;
      out << interval.low << " (" << interval.low / kMiB << "MiB) - " << interval.high << "("
          << (interval.high + 1) / kMiB << "MiB)  size: " << (interval.high - interval.low + 1) / kMiB << "MiB   :"
          << "  [" << s.Start() << "," << s.End() << "]" << "  tokens: " << s.Tokens()
          << "  fully scheduled: " << (s.FullyScheduled() ? 1 : 0) << "  active: " << (s.Active() ? 1 : 0)
          << "  LOR: " << s.Lor() << "  RAO: " << s.Rao() << "  bytes served: " << s.BytesServed() << "\n";
    }
    return out.str();
  }

  static std::string DescribeObjectInfo(const RemoteObjectInfo& info) {
    std::ostringstream out;
    out << "File: " << info.Bucket() << "/" << info.ObjectKey() << "  Filesize: " << info.size << "  Flags: " << info.flags
        << "\n";
    return out.str();
  }

  // For tests and the skip-aware reader.
  IntervalCache<Client>& Cache() { return cache_; }
  bool InRandomMode() const { return randomMode_.load(); }
  uint64_t EstimatedSegmentSize() const { return estimatedSegmentSize_; }
  bool StarvationCheck() const { return starvationCheck_; }
  uint64_t DirectReads() const { return directReads_.load(); }
  uint64_t SegmentCount() {
    std::lock_guard<std::mutex> lock(treeMutex_);
    return segments_.size();
  }

  // The skip-aware reader, a variant of this one, reads these.
 protected:
  struct StarvedRead {
    int64_t firstSeen;
    uint64_t servedSnapshot;
  };
  static constexpr uint64_t kMiB = 1048576;
  static constexpr uint64_t kSampleLimit = 4503599627370495ULL;

  static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
  std::string Name() const { return objectInfo_.GetName(); }
  uint64_t LastByte() const { return endOffset_ > 0 ? endOffset_ - 1 : 0; }

  static uint64_t SplitThreshold() {
    static const uint64_t threshold = GetSplitThreshold();
    return threshold;
  }

  int64_t RandomRead(char* buffer, uint64_t offset, uint64_t length) {
    CloudLogPrintf(LOG_DEBUG, "[%s|%s] Fairly positive this is a random read", ShortId().c_str(), Name().c_str());
    return DirectReadAndAccount(buffer, offset, length, true);
  }

  // A new first segment over [startOffset, last byte], filed under its own
  // range so that its retirement finds it (tree mutex held, or no reader
  // yet). It takes the reserve when one is kept, else every available
  // token.
  std::shared_ptr<Segment> AddFirstSegment() {
    uint64_t tokens = downloadTokens_->reserveEnabled ? downloadTokens_->reserve.load()
                                                     : downloadTokens_->available.exchange(0);
    auto segment = std::make_shared<Segment>(&cache_, startOffset_, LastByte(), tokens);
    segments_.Insert({std::min(startOffset_, LastByte()), std::max(startOffset_, LastByte()), segment});
    return segment;
  }

  // The segment a read at offset goes to, splitting hit's segment when the
  // read lands far past its expected offset; null when the predictor calls
  // the read random. Tree mutex held.
  std::shared_ptr<Segment> ChooseSegment(const typename SegmentTree::IntervalType& hit, uint64_t offset) {
    const std::shared_ptr<Segment>& s = hit.value;
    uint64_t lor = s->Lor();
    int64_t gap = static_cast<int64_t>(offset) - static_cast<int64_t>(lor);
    if (gap <= 0 || static_cast<uint64_t>(gap) <= SplitThreshold()) return s;
    CloudLogPrintf(LOG_DEV, "[%s|%s] Distance of offset %lu from expected offset %lu is too large: %ld",
                   ShortId().c_str(), Name().c_str(), static_cast<unsigned long>(offset),
                   static_cast<unsigned long>(lor), static_cast<long>(gap));
    if (segments_.size() > 1 && estimatedSegmentSize_ != 0 && offset % estimatedSegmentSize_ != 0) {
      CloudLogPrintf(LOG_DEV, "[%s|%s] Predictor says read @ %llu is random! Estimated segment size: %llu",
                     ShortId().c_str(), Name().c_str(), U(offset), U(estimatedSegmentSize_));
      return nullptr;
    }
    CloudLogPrintf(LOG_DEV, "[%s|%s] Mitosis: [%llu,%llu] -> [%llu,%llu]  -  [%llu,%llu]", ShortId().c_str(),
                   Name().c_str(), U(hit.low), U(hit.high), U(hit.low), U(offset - 1), U(offset), U(hit.high));
    segments_.Insert({std::min<uint64_t>(hit.low, offset - 1), std::max<uint64_t>(hit.low, offset - 1), s});
    std::shared_ptr<Segment> made = Segment::Split(*s, offset);
    segments_.Insert({std::min<uint64_t>(offset, hit.high), std::max<uint64_t>(offset, hit.high), made});
    segments_.Remove(hit);
    return made;
  }

  // Tree mutex held. sample: the segment's length feeds the predictor when
  // it ended before the object did.
  void RetireSegment(const std::shared_ptr<Segment>& segment, bool sample) {
    uint64_t start = segment->Start(), end = segment->End();
    if (sample && end < LastByte()) RecordSegmentLength(end - start + 1);
    segment->Retire();
    segments_.Remove({start, end, segment});
  }

  // The tree-empty restart (tree mutex held): random mode off, the
  // predictor and starvation records cleared, the cache and the stream's
  // tokens back to the start.
  void ResetState() {
    randomMode_ = false;
    directReads_ = 0;
    estimatedSegmentSize_ = 0;
    segmentSamples_ = 0;
    segmentLengthCounts_.clear();
    {
      std::lock_guard<std::mutex> lock(starvationMutex_);
      starvedReads_.clear();
    }
    {
      std::lock_guard<std::mutex> lock(randomReaderMutex_);
      randomReader_.reset();
    }
    cache_.Reset(startOffset_);
    ResetDownloadTokens(*downloadTokens_, GetDownloadTokens(), false);
  }

  SegmentTree segments_;  // guarded by treeMutex_, with the links between segments
  const RemoteObjectInfo& objectInfo_;
  std::shared_ptr<Client>& client_;
  std::shared_ptr<ColdCache> coldCache_;
  IntervalCache<Client> cache_;
  std::mutex treeMutex_;
  std::mutex randomReaderMutex_;
  std::shared_ptr<RandomReader<Client>> randomReader_;  // guarded by randomReaderMutex_
  std::atomic<bool> randomMode_{false};
  std::atomic<uint64_t> directReads_{0};
  std::unordered_map<uint64_t, StarvedRead> starvedReads_;  // guarded by starvationMutex_
  bool starvationCheck_ = true;
  const uint64_t startOffset_;
  const uint64_t endOffset_;
  bool diagnostics_ = false;
  // The predictor, guarded by treeMutex_.
  uint64_t estimatedSegmentSize_ = 0;
  uint64_t segmentSamples_ = 0;
  std::unordered_map<uint64_t, uint64_t> segmentLengthCounts_;
  std::mutex starvationMutex_;
  DownloadTokens* downloadTokens_;
};
