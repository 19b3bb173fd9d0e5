// SkipAwareReader<Client>: the reader of kind "skipAware" (type 4) for
// programs that read a file front to back but jump ahead over parts of it.
// Unlike the interleaved reader it keeps one read-ahead segment from its
// start to the end of the object for its whole life and never splits it:
// jumps are absorbed by the interval cache, whose window of recent read
// positions evicts the chunks far behind it to the cold cache, each
// evicted chunk giving its download token back to the segment to spend
// further on. A read the segment cannot serve is one direct cloud read;
// a window that spans more than 256 MiB, an input/output failure, a
// starved read or too many direct reads in a row turn the reader random
// (transition offset 1, which tells a hybrid to replace it).
//
// Reads run concurrently without a reader lock; the segment, the interval
// cache, its tracker and the cold cache take their own.
#pragma once

#include <cmath>
#include <memory>
#include <string>

#include "readers/InterleavedReader.h"

template <class Client>
class SkipAwareReader : public InterleavedReader<Client> {
 public:
  using Base = InterleavedReader<Client>;
  using Segment = typename Base::Segment;
  using Base::Base;

  // The segment's tokens are not handed back: the record is the front
  // end's, and a hybrid refills it before it starts a new sequential reader.
  ~SkipAwareReader() override { segment_.reset(); }

  void Start() override {
    CloudLogPrintf(LOG_DEBUG, "[%s] New skip-aware reader: %s starting at %lu", this->Name().c_str(),
                   this->ShortId().c_str(), static_cast<unsigned long>(this->startOffset_));
    this->ApplyEnvSettings();
    this->CountBytesBelowStart();
    DownloadTokens& record = *this->downloadTokens_;
    uint64_t tokens = record.reserveEnabled ? record.reserve.load() : record.available.exchange(0);
    segment_ = std::make_shared<Segment>(&this->cache_, this->startOffset_, this->LastByte(), tokens);
  }

  int GetReaderType() override { return kSkipAwareReader; }

  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool) override {
    if (!this->randomMode_) UpdateWindow(offset);
    if (this->randomMode_ || !this->cache_.IsReadSpanSmall()) return RandomRead(buffer, offset, length);

    bool fullyServed = false;
    int64_t n = segment_->Read(buffer, offset, length, fullyServed);
    if (n > 0) {
      this->directReads_ = 0;
      return n;
    }
    std::string idText = this->ShortId(), name = this->Name();
    const char* id = idText.c_str();
    unsigned long at = static_cast<unsigned long>(offset), size = static_cast<unsigned long>(length);
    bool counted = true;
    if (n == -1) {
      CloudLogPrintf(LOG_DEBUG,
                     "[%s|%s] IO problem with read (%lu @ %lu). Make a direct request and switch to random mode.", id,
                     name.c_str(), size, at);
      this->DumpState();
      this->SwitchToRandomMode();
    } else if (n == -2) {
      CloudLogPrintf(LOG_DEBUG, "[%s|%s] Read (%lu @ %lu) is out of bounds due to purged chunk. Make a direct request.",
                     id, name.c_str(), size, at);
      this->DumpState();
      // A purged chunk close below the start is the start's own
      // neighbourhood (a hybrid's earlier reader read it).
      uint64_t start = this->startOffset_;
      counted = offset >= start || start - offset >= kNearStartBytes;
    } else if (this->starvationCheck_ && this->IsReadStarved(offset)) {
      CloudLogPrintf(LOG_DEBUG,
                     "[%s|%s] Read request %ld @ %ld seems to be starved. Make a direct request and switch to random "
                     "mode.",
                     id, name.c_str(), static_cast<long>(length), static_cast<long>(offset));
      this->DumpState();
      this->ForgetStarvedRead(offset);
      this->SwitchToRandomMode();
    } else if (!this->starvationCheck_ && this->FoundNothingFor(offset, kProgressWaitNs)) {
      // Without starvation detection a read the segment will never reach
      // (ahead of everything scheduled) would come back empty for ever;
      // after the progress bound it is read directly, and the reader stays.
      CloudLogPrintf(LOG_DEBUG, "[%s|%s] Read request %ld @ %ld found nothing for 2 s. Make a direct request.", id,
                     name.c_str(), static_cast<long>(length), static_cast<long>(offset));
      this->ForgetStarvedRead(offset);
    } else {
      return 0;
    }
    return this->DirectReadAndAccount(buffer, offset, length, counted);
  }

  // For tests.
  const std::shared_ptr<Segment>& GetSegment() const { return segment_; }

 private:
  // Tracks the read in the window and hands the tokens of the chunks that
  // left it to the segment. A read below the start that the cold cache
  // holds (left there by a cluster reader the hybrid replaced) is no step
  // of this reader's stream and leaves the window alone.
  void UpdateWindow(uint64_t offset) {
    const std::shared_ptr<ColdCache>& cold = this->coldCache_;
    if (cold && offset < this->startOffset_ && cold->Contains(offset)) return;
    uint64_t evicted = this->cache_.TrackAndEvict(offset);
    if (evicted > 0) segment_->AcceptTokens(evicted);
  }

  // The cold cache first, then one direct read that counts toward random mode.
  int64_t RandomRead(char* buffer, uint64_t offset, uint64_t length) {
    CloudLogPrintf(LOG_DEBUG, "[%s|%s] Fairly positive this is a random read", this->ShortId().c_str(),
                   this->Name().c_str());
    if (const std::shared_ptr<ColdCache>& cold = this->coldCache_) {
      auto index = static_cast<uint64_t>(std::floor(static_cast<double>(offset) / static_cast<double>(cold->chunkSize)));
      std::shared_ptr<Chunk> chunk = cold->Peek(index);
      if (chunk && offset >= chunk->GetOffset() && offset < chunk->GetOffset() + chunk->GetLength()) {
        int64_t n = chunk->Read(buffer, offset, length);
        if (n > 0) return n;
      }
    }
    return this->DirectReadAndAccount(buffer, offset, length, true);
  }

  std::shared_ptr<Segment> segment_;  // set by Start, never replaced
};
