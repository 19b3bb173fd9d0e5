/*
 * Decides which byte ranges to fetch for a read, judging by the reads recorded for the same
 * reader. Registration classifies the object by its extension and creates a record, RecordRead
 * feeds the record's history, and PlanRead lets the strategies score that history and the winner
 * lay out the plan. One mutex guards the map and the type counts, another in each record guards
 * its history and strategy state; they are taken one after the other, not nested. A record must
 * outlive the calls that use it, so a reader is deregistered only after its reads have ended.
 */
#include "readers/ReaderStrategySelector.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ReaderSettings.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kPreviewStartLimit = 66535;
constexpr uint64_t kPreviewTail = 524288;
constexpr uint64_t kPreviewProbeBelow = 17;
constexpr uint64_t kMxfTail = 33554432;
constexpr uint64_t kMxfHeaderRead = 8192;
constexpr uint64_t kMxfHeadSplit = 446464;   // the part fetched first of the first 2 MiB
constexpr uint64_t kMxfHeadRest = 1650688;  // 2 MiB - kMxfHeadSplit
constexpr uint64_t kMxfIndexRead = 135168;
constexpr uint64_t kPage = 4096;

const char* const kVideoSuffixes[] = {".ts",  ".mkv", ".webm", ".qt",  ".mov", ".mp4", ".m4p", ".m4v",
                                      ".flv", ".vob", ".ogv",  ".ogg", ".avi", ".wmv", ".mpg", ".mpeg",
                                      ".m2v", ".mpe", ".mpv",  ".jpg", ".jpeg", ".png"};

// Atomic because a forked child swaps in a fresh selector. Readers registered in the parent are
// unknown to it and get the default plan.
std::atomic<ReaderStrategySelector*> g_selector{nullptr};

ReaderStrategySelector* MakeProcessSelector() {
  return new ReaderStrategySelector(GetDownloadChunkSize(), GetEnv("TAVO_EXPERIMENTAL_MXF_HANDLER") != nullptr);
}

// The parent's selector is left behind, not freed: its mutexes may have
// been held by threads that do not exist in the child.
void SelectorInChild() { g_selector.store(MakeProcessSelector(), std::memory_order_release); }

}  // namespace

// "clip.MXF" gives ".mxf"; a name whose only dot is its first character gives an empty result. The
// cast to unsigned char is needed because tolower is undefined for negative values other than EOF.
std::string GetLowercaseExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Splits the block around offset so that the requested part is the main range and the bytes before
// it the left one. With blocks of 1048576, offset 1500000 gives a main range of 597152 bytes and a
// left range of 451424 bytes from 1048576. The block size must not be 0.
ReadPlan ReaderStrategyDefault::Plan(ReaderRecord&, uint64_t offset, uint64_t) {
  ReadPlan plan;
  uint64_t into = offset % blockSize_;
  plan.mainOffset = offset;
  plan.mainLength = blockSize_ - into;
  plan.leftOffset = offset - into;
  plan.leftLength = into;
  return plan;
}

// Follows a sequence of reads: one near the start, one in the last 512 KiB, any third, then only
// reads of at most 16 bytes. From the second on, this strategy must also have been the last one
// chosen, so a single break in the pattern ends it. The size check comes first and keeps fileSize
// - kPreviewTail from wrapping.
int ReaderStrategyVideoPreview::Score(ReaderRecord& record, uint64_t, uint64_t) {
  std::lock_guard<std::mutex> lock(record.mutex);
  if (record.fileSize < kMiB || record.fileType != kVideoFile || record.history.empty()) return 0;
  const ReadEntry& last = record.history.back();
  bool wasLast = record.lastStrategy == this;
  switch (record.readCount) {
    case 0:
      return 0;
    case 1:
      return last.offset <= kPreviewStartLimit ? 100 : 0;
    case 2:
      return wasLast && last.offset >= record.fileSize - kPreviewTail ? 100 : 0;
    case 3:
      return wasLast ? 100 : 0;
    default:
      return wasLast && last.length < kPreviewProbeBelow ? 100 : 0;
  }
}

ReadPlan ReaderStrategyVideoPreview::Plan(ReaderRecord&, uint64_t offset, uint64_t) {
  ReadPlan plan;
  plan.mainOffset = offset;
  plan.mainLength = kMiB;
  return plan;
}

int ReaderStrategyMXFPrefetch::Score(ReaderRecord& record, uint64_t, uint64_t) {
  std::lock_guard<std::mutex> lock(record.mutex);
  if (record.fileSize < kMiB || record.fileType != kMxfFile || record.readCount == 0 || record.history.empty())
    return 0;
  const ReadEntry& last = record.history.back();
  bool header = record.readCount == 1 && last.offset == 0 && last.length == kMxfHeaderRead;
  // Unsigned: a read past the end is no read of the tail.
  bool tail = record.fileSize - last.offset < kMxfTail && (last.length == 131072 || last.length == 135168);
  // The two patterns need different lengths, so they cannot both match and the sum is 0 or 100.
  return 100 * (int{header} + int{tail});
}

ReadPlan ReaderStrategyMXFPrefetch::Plan(ReaderRecord& record, uint64_t offset, uint64_t) {
  ReadPlan plan;
  if (offset != 0) {
    std::lock_guard<std::mutex> lock(record.mutex);
    plan.mainOffset = offset;
    plan.mainLength = record.readCount != 0 ? kMxfIndexRead : kMiB;
    return plan;
  }
  // The first 2 MiB, the part past the header's first pages first, and
  // the object's last page or two, where the footer begins.
  plan.mainOffset = kMxfHeadSplit;
  plan.mainLength = kMxfHeadRest;
  plan.leftOffset = 0;
  plan.leftLength = kMxfHeadSplit;
  uint64_t s = record.fileSize / kPage * kPage;
  uint64_t r = record.fileSize % kPage;
  // A last page with under 128 bytes is fetched together with the page before it: size 1048676
  // gives 4196 bytes from 1044480. An exact multiple of 4096 has r 0 and so gets its whole last
  // page instead of an empty region. Otherwise the partial page is enough: size 10000000 gives
  // 1664 bytes from 9998336.
  if (s != 0 && r < 128)
    plan.regions.emplace_back(s - kPage, r + kPage);
  else
    plan.regions.emplace_back(s, r);
  return plan;
}

ReaderStrategySelector::ReaderStrategySelector(uint64_t blockSize, bool mxfHandler) : blockSize_(blockSize) {
  readers_.max_load_factor(1.0f);
  typeCounts_.max_load_factor(1.0f);
  // The order matters: PlanRead asks in this order and, on equal scores, keeps the earlier
  // strategy. default_ stays valid as the vector grows, since the vector moves only the owning
  // pointers.
  strategies_.push_back(std::make_unique<ReaderStrategyVideoPreview>());
  auto fallback = std::make_unique<ReaderStrategyDefault>(blockSize_);
  default_ = fallback.get();
  strategies_.push_back(std::move(fallback));
  if (mxfHandler) strategies_.push_back(std::make_unique<ReaderStrategyMXFPrefetch>());
}

ReaderStrategySelector& ReaderStrategySelector::Inst() {
  static std::once_flag once;
  // The fork handler is installed once, with the first selector. A child inherits the completed
  // flag, so its selector comes from the handler and not from here.
  std::call_once(once, [] {
    g_selector.store(MakeProcessSelector(), std::memory_order_release);
    (void)pthread_atfork(nullptr, nullptr, SelectorInChild);
  });
  return *g_selector.load(std::memory_order_acquire);
}

void ReaderStrategySelector::RegisterReader(const void* reader, const std::string& name, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  CloudLogPrintf(LOG_TRACE, "ReaderStrategySelector: registering reader %p %s %lu", reader, name.c_str(),
                 static_cast<unsigned long>(size));
  auto record = std::make_unique<ReaderRecord>();
  record->name = name;
  record->fileSize = size;
  std::string extension = GetLowercaseExtension(name);
  if (extension == ".mxf") {
    record->fileType = kMxfFile;
    CloudLogPrintf(LOG_TRACE, "ReaderStrategySelector: filename:%s filetype:VideoMXF", name.c_str());
  } else if (std::find(std::begin(kVideoSuffixes), std::end(kVideoSuffixes), extension) != std::end(kVideoSuffixes)) {
    record->fileType = kVideoFile;
    CloudLogPrintf(LOG_TRACE, "ReaderStrategySelector: filename:%s filetype:video", name.c_str());
  }
  auto [it, inserted] = readers_.emplace(reader, std::move(record));
  (void)inserted;  // a second registration keeps the first record
  typeCounts_[it->second->fileType] += 1;
}

void ReaderStrategySelector::DeregisterReader(const void* reader) {
  std::lock_guard<std::mutex> lock(mutex_);
  CloudLogPrintf(LOG_TRACE, "ReaderStrategySelector: deregistering reader %p", reader);
  auto it = readers_.find(reader);
  if (it == readers_.end()) return;
  typeCounts_[it->second->fileType] -= 1;
  readers_.erase(it);
}

void ReaderStrategySelector::RecordRead(const void* reader, uint64_t offset, uint64_t length) {
  ReaderRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = readers_.find(reader);
    if (it == readers_.end()) return;
    // The map owns the record through a pointer, so its address survives a rehash once mutex_ is
    // released.
    record = it->second.get();
  }
  std::lock_guard<std::mutex> lock(record->mutex);
  record->readCount += 1;
  if (record->history.size() >= ReaderRecord::kHistory) record->history.pop_front();
  record->history.push_back({offset, length});
}

ReadPlan ReaderStrategySelector::PlanRead(const void* reader, uint64_t offset, uint64_t length) {
  ReaderRecord* record = nullptr;
  uint64_t readers = 0, matching = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = readers_.find(reader);
    if (it == readers_.end()) {
      // Without a record there is no history to score, so the default strategy plans with a
      // temporary one.
      ReaderRecord unknown;
      return default_->Plan(unknown, offset, length);
    }
    record = it->second.get();
    readers = readers_.size();
    matching = typeCounts_[record->fileType];
  }
  ReaderStrategy* chosen = nullptr;
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    chosen = record->stickyStrategy;
  }
  // Scoring runs with the record's mutex released, because the Score methods lock it themselves
  // and it is not recursive.
  if (!chosen) {
    int bestScore = 0;
    for (const auto& strategy : strategies_) {
      int score = strategy->Score(*record, readers, matching);
      if (score > bestScore) {
        chosen = strategy.get();
        bestScore = score;
      }
      // 100 is a full match, so later strategies are not asked.
      if (score >= 100) break;
    }
    std::lock_guard<std::mutex> lock(record->mutex);
    // A sticky choice skips scoring on later reads of this record.
    if (chosen->IsSticky()) record->stickyStrategy = chosen;
    if (chosen != record->lastStrategy) {
      CloudLogPrintf(LOG_TRACE, "%s switching to %s reader strategy [filesize %llu] readers:%llu matching readers:%llu",
                     record->name.c_str(), chosen->Name(), static_cast<unsigned long long>(record->fileSize),
                     static_cast<unsigned long long>(readers), static_cast<unsigned long long>(matching));
      // The preview strategy's next Score compares itself with this.
      record->lastStrategy = chosen;
    }
  }
  return chosen->Plan(*record, offset, length);
}

uint64_t ReaderStrategySelector::TypeCount(uint8_t fileType) {
  std::lock_guard<std::mutex> lock(mutex_);
  // find, unlike operator[], adds no entry for a type not yet counted.
  auto it = typeCounts_.find(fileType);
  return it == typeCounts_.end() ? 0 : it->second;
}
