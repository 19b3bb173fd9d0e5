/*
 * Makes a set of part chunks, kept in offset order, read like one chunk. A read finds the part
 * holding its position, takes what that part gives and moves on until the length is met or a part
 * gives nothing. Failure and completion are worked out from the parts on each call, while
 * cancellation also counts the combo's own state. The part map is shared by all of this under
 * partsMutex_.
 */
#include "read/ComboChunk.h"

#include <algorithm>
#include <cinttypes>

#include "common/CloudLog.h"

// The handler is taken from second in the base initializer, before the body moves second away.
ComboChunk::ComboChunk(uint64_t id, std::shared_ptr<Chunk> first, std::shared_ptr<Chunk> second)
    : Chunk(id, 0, 0, second->GetErrorHandler(), "", kCombo) {
  if (first) AddChunk(std::move(first));
  AddChunk(std::move(second));
  bool cold = false;
  // One cold part makes the whole combo cold. This is settled here only; AddChunk leaves the cache
  // level alone.
  ForEachPart([&](Chunk& part) { cold = cold || part.GetCacheLevel() == kColdCache; });
  if (cold) SetCacheLevel(kColdCache);
}

ComboChunk::ComboChunk(uint64_t id) : Chunk(id, 0, 0, nullptr, "", kCombo) {}

bool ComboChunk::AddChunk(std::shared_ptr<Chunk> part) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  uint64_t offset = part->GetOffset();
  if (!parts_.emplace(offset, std::move(part)).second) return false;
  uint64_t low = parts_.begin()->first, high = 0;
  // The part that starts last need not end last: parts of 100 bytes at 0 and 30 bytes at 20 end at
  // 100, not 50.
  for (const auto& [at, p] : parts_) high = std::max(high, at + p->GetLength());
  SetSpan(low, high - low);
  return true;
}

std::shared_ptr<Chunk> ComboChunk::PartAt(uint64_t position) const {
  std::lock_guard<std::mutex> lock(partsMutex_);
  // Steps back from the first part starting after position. With parts at 0 and 100, position 99
  // leads to the first and 100 to the second; a position before every part gives null.
  auto it = parts_.upper_bound(position);
  if (it == parts_.begin()) return nullptr;
  --it;
  return it->second->Contains(position) ? it->second : nullptr;
}

// Part errors stay inside: the result is what was gathered before the
// first part that gave nothing, never negative.
int64_t ComboChunk::ReadParts(bool blocking, char* buffer, uint64_t position, uint64_t length) {
  int64_t total = 0;
  while (length > 0) {
    // The shared pointer keeps the part alive once the mutex is released, so a waiting read does
    // not hold up AddChunk or Cancel.
    std::shared_ptr<Chunk> part = PartAt(position);
    if (!part) break;
    uint64_t partEnd = part->GetOffset() + part->GetLength();
    uint64_t want = length;
    // A part at 100 of 50 bytes, asked at 130 for 40, gives at most 20; the rest is sought from
    // 150 on.
    if (partEnd < position + length) {
      want = partEnd - position;
      CloudLogPrintf(LOG_ACCESS, "Chunk %llu: Normalizing length to %llu - chunk offset:%llu",
                     static_cast<unsigned long long>(part->Id()), static_cast<unsigned long long>(want),
                     static_cast<unsigned long long>(part->GetOffset()));
    }
    int64_t n = blocking ? part->BlockingRead(buffer + total, position, want) : part->Read(buffer + total, position, want);
    if (n < 1) break;
    position += n;
    length -= n;
    total += n;
  }
  // Stays set for the combo's lifetime, ClearCancel included.
  if (total > 0) served_ = true;
  return total;
}

int64_t ComboChunk::Read(char* buffer, uint64_t position, uint64_t length) {
  return ReadParts(false, buffer, position, length);
}

int64_t ComboChunk::BlockingRead(char* buffer, uint64_t position, uint64_t length) {
  return ReadParts(true, buffer, position, length);
}

double ComboChunk::GetCoverage() {
  uint64_t length = GetLength();
  return length == 0 ? 0.0 : static_cast<double>(GetReadBytes()) / static_cast<double>(length);
}

bool ComboChunk::Contains(uint64_t position) const { return PartAt(position) != nullptr; }

bool ComboChunk::Cancel() {
  CloudLogPrintf(LOG_TRACE, "[0x%016" PRIxPTR "] chunk being marked as cancelled", reinterpret_cast<uintptr_t>(this));
  SetOwnCancelled(true);
  ForEachPart([](Chunk& part) { part.Cancel(); });
  return served_.load();
}

void ComboChunk::ClearCancel() {
  SetOwnCancelled(false);
  ForEachPart([](Chunk& part) { part.ClearCancel(); });
}

void ComboChunk::Fail() {
  Chunk::Fail();
  ForEachPart([](Chunk& part) { part.Fail(); });
}

bool ComboChunk::IsCancelled() const {
  bool cancelled = Chunk::IsCancelled();
  ForEachPart([&](Chunk& part) { cancelled = cancelled || part.IsCancelled(); });
  return cancelled;
}

// True for a combo without parts.
bool ComboChunk::IsComplete() const {
  bool complete = true;
  ForEachPart([&](Chunk& part) { complete = complete && part.IsComplete(); });
  return complete;
}

void ComboChunk::ClearCoveredRanges() {
  Chunk::ClearCoveredRanges();
  ForEachPart([](Chunk& part) { part.ClearCoveredRanges(); });
}

uint64_t ComboChunk::GetReadBytes() {
  uint64_t sum = 0;
  ForEachPart([&](Chunk& part) { sum += part.CoveredBytes(); });
  return sum;
}

bool ComboChunk::HasFailed() const {
  bool failed = false;
  ForEachPart([&](Chunk& part) { failed = failed || part.HasFailed(); });
  return failed;
}

void ComboChunk::MarkFailed() {
  ForEachPart([](Chunk& part) { part.MarkFailed(); });
}

std::string ComboChunk::Print() {
  std::string text = "ComboChunk[wrapper: " + Chunk::Print();
  int i = 0;
  ForEachPart([&](Chunk& part) { text += ", chunk[" + std::to_string(i++) + "]: " + part.Print(); });
  return text + "]";
}

// Reaches the parts present now; AddChunk hands no handler to later ones.
void ComboChunk::SetErrorHandler(std::shared_ptr<QKStreamErrorHandler> handler) {
  Chunk::SetErrorHandler(handler);
  ForEachPart([&](Chunk& part) { part.SetErrorHandler(handler); });
}
