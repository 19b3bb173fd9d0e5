// The cluster reader's hand-over of chunks to the object's cold cache: the
// main cache's eviction hook, and the migration run once when the reader
// asks its hybrid to switch to a sequential reader. Part of ClusterReader.h.
#pragma once

template <class Client>
void ClusterReader<Client>::OnMainCacheEviction(const std::shared_ptr<Chunk>& chunk) {
  unsigned long id = static_cast<unsigned long>(chunk->Id());
  const std::string keyText = info_.ObjectKey();  // composed: the text must outlive the logging below
  const char* key = keyText.c_str();
  CloudLogPrintf(LOG_DEBUG, "[ClusterReader eviction hook: Chunk ID %d] evicting chunk", static_cast<int>(id));
  if (!standalone_ && !switchEnabled_ && chunk->GetLength() != 0) {
    // Only a combo counts the bytes read from its parts, so only a
    // prefetch region can show the sequential coverage asked for.
    double ratio = static_cast<double>(chunk->GetReadBytes()) / static_cast<double>(chunk->GetLength());
    CloudLogPrintf(LOG_DEBUG, "[ClusterReader eviction hook: Chunk ID %lu for %s] read ratio %f", id, key, ratio);
    if (ratio >= coverageThreshold_) {
      CloudLogPrintf(LOG_DEBUG,
                     "[ClusterReader eviction hook: Chunk ID %lu with length %llu for %s] read ratio %f >= %f. "
                     "Possible to switch to sequential reader",
                     id, static_cast<unsigned long long>(chunk->GetLength()), key, ratio, coverageThreshold_);
      switchPossible_ = true;
      SetTransitionOffset(chunk->GetOffset() + chunk->GetLength());
    }
  }
  evictions_.RecordEviction(chunk->Id());
  // A failed chunk, or one stopped before its bytes arrived, is worth
  // nothing to the cold cache.
  bool worthless = ColdCache::IsFailed(*chunk) || (chunk->IsCancelled() && !chunk->IsComplete());
  if (!coldCache_ || worthless) {
    CloudLogPrintf(LOG_ACCESS, "[72758] Evicting chunk with index %ld", static_cast<long>(id));
    chunk->Cancel();
    return;
  }
  uint64_t coldIndex = chunk->GetOffset() / coldCache_->chunkSize;
  chunk->SetCacheLevel(Chunk::kColdCache);
  if (chunk->IsComplete()) {
    chunk->ResetErrorHandler();
    chunk->ClearCancel();
    CloudLogPrintf(LOG_DEBUG, "[ClusterReader eviction hook: Complete chunk ID %lu for %s] inserted into cold cache at index %lu",
                   id, key, static_cast<unsigned long>(coldIndex));
  } else {
    // Its download goes on, out of reach of this reader's later SetError.
    chunk->SetErrorHandler(std::make_shared<QKStreamErrorHandler>());
    CloudLogPrintf(LOG_DEBUG,
                   "[ClusterReader eviction hook: Incomplete chunk ID %lu for %s] inserted into cold cache at index %lu "
                   "(continues downloading with isolated error handling)",
                   id, key, static_cast<unsigned long>(coldIndex));
  }
  coldCache_->InsertChunk(coldIndex, chunk);
}

template <class Client>
bool ClusterReader<Client>::IsIncompatibleWithColdCache(uint64_t index, Chunk& chunk) {
  uint64_t expected = coldCache_->chunkSize;
  uint64_t offset = chunk.GetOffset(), length = chunk.GetLength();
  bool aligned = offset % expected == 0;
  bool last = offset + length >= info_.size;
  if ((length == expected || last) && aligned) return false;
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  CloudLogPrintf(LOG_DEV,
                 "[%s|%s] Discarding chunk %llu (offset=%llu, length=%llu, expected=%llu, aligned=%s, last=%s, "
                 "complete=%s)",
                 ShortId().c_str(), info_.GetName().c_str(), static_cast<unsigned long long>(index),
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(expected), yes(aligned), yes(last), yes(chunk.IsComplete()));
  return true;
}

template <class Client>
void ClusterReader<Client>::MigrateToColdCache(uint64_t offset) {
  const std::string name = info_.GetName();
  if (!coldCache_) {
    transitionOffset_ = offset;
    CloudLogPrintf(LOG_DEV, "[%s|%s] ClusterReader - no cold cache available", ShortId().c_str(), name.c_str());
    return;
  }
  std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>> chunks;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mainCache_.ForEach([&](uint64_t index, const std::shared_ptr<Chunk>& chunk) { chunks.emplace_back(index, chunk); });
  }
  size_t total = chunks.size();
  std::erase_if(chunks, [&](auto& entry) { return IsIncompatibleWithColdCache(entry.first, *entry.second); });
  if (chunks.empty()) {
    transitionOffset_ = offset;
    CloudLogPrintf(LOG_DEV, "[%s|%s] No compatible chunks for cold cache migration (discarded %zu chunks)",
                   ShortId().c_str(), name.c_str(), total);
    return;
  }
  auto endOf = [](const std::shared_ptr<Chunk>& c) { return c->GetOffset() + c->GetLength(); };
  std::sort(chunks.begin(), chunks.end(), [&](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : endOf(a.second) < endOf(b.second);
  });
  // The end of the run of consecutive indices from the lowest: every byte
  // below it is in the cold cache, so the sequential reader may start there.
  uint64_t transition = endOf(chunks.front().second);
  for (size_t i = 1; i < chunks.size() && chunks[i].first <= chunks[i - 1].first + 1; ++i)
    transition = std::max(transition, endOf(chunks[i].second));
  transitionOffset_ = transition;
  CloudLogPrintf(LOG_DEV, "[%s|%s] ClusterReader - Switching to seq reader at offset %llu (migrated %zu/%zu chunks to cold cache)",
                 ShortId().c_str(), name.c_str(), static_cast<unsigned long long>(transition), chunks.size(), total);
  for (auto& [index, chunk] : chunks) {
    chunk->SetCacheLevel(Chunk::kColdCache);
    if (chunk->IsComplete()) {
      chunk->ResetErrorHandler();
      chunk->ClearCancel();
    } else {
      chunk->SetErrorHandler(std::make_shared<QKStreamErrorHandler>());
    }
  }
  coldCache_->InsertChunks(chunks);
}
