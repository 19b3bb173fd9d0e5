#include "readers/CacheTiers.h"

#include <algorithm>
#include <memory>

#include "cache/DiskCacheInstanceManager.h"
#include "readers/ReaderClock.h"

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }


// Fills chunk with bytes and marks it complete with origin and level,
// under an error handler of its own.
void CompleteFromCache(Chunk& chunk, const char* bytes, uint64_t length, int tier) {
  chunk.SetOrigin(tier);
  chunk.Fill(bytes, length);
  chunk.MarkComplete(length);
  chunk.SetCacheLevel(tier);
  chunk.ResetErrorHandler();
  chunk.ClearCancel();
}

// All of [offset, offset + length) from the disk cache, null when it has
// fewer. Asked for every chunk about to be downloaded, so a miss of a
// loaded instance costs no buffer (a first read loads its ranges); never
// zero-filled first, as every byte is read over.
std::unique_ptr<char[]> ReadWholeRange(DiskCache& disk, uint64_t offset, uint64_t length) {
  if (length == 0 || (disk.IsValid() && !disk.Holds(offset, length))) return nullptr;
  std::unique_ptr<char[]> bytes(new char[length]);
  if (disk.Read(bytes.get(), offset, length) != static_cast<int64_t>(length)) return nullptr;
  return bytes;
}

// All of [offset, offset + length) of chunk into bytes; false when it
// has fewer. Never zero-filled first: every byte is copied over.
bool CopyOut(Chunk& chunk, uint64_t offset, uint64_t length, std::unique_ptr<char[]>* bytes) {
  bytes->reset(new char[length]);
  uint64_t done = 0;
  while (done < length) {
    int64_t n = chunk.Read(bytes->get() + done, offset + done, length - done);
    if (n < 1) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

std::shared_ptr<Chunk> PromoteFromColdCache(const std::shared_ptr<ColdCache>& cold, uint64_t offset,
                                            const std::string& shortId, const std::string& name) {
  if (!cold) return nullptr;
  uint64_t index = offset / cold->chunkSize;
  std::shared_ptr<Chunk> chunk = cold->Promote(index);
  if (!chunk || !chunk->Contains(offset)) return nullptr;
  int64_t ageMs = (ReaderNowNs() - chunk->StartTimeNs()) / 1000000;
  if (chunk->IsComplete() || ageMs <= kLateColdChunkMs) {
    chunk->SetOrigin(Chunk::kFromColdCache);
    CloudLogPrintf(LOG_ACCESS, "[%s|%s] Cold cache hit for index %llu, promoting %s chunk to main cache (zero-copy)",
                   shortId.c_str(), name.c_str(), U(index),
                   chunk->IsComplete() ? "complete" : "incomplete (still downloading)");
    return chunk;
  }
  CloudLogPrintf(LOG_WARNING,
                 "[%s|%s] Incomplete chunk %llu at index %llu has been downloading for %llu ms - removing from cold "
                 "cache and discarding",
                 shortId.c_str(), name.c_str(), U(chunk->Id()), U(index), U(static_cast<uint64_t>(ageMs)));
  chunk->Fail();
  return nullptr;
}

std::shared_ptr<Chunk> PromoteFromDiskCache(const RemoteObjectInfo& info, uint64_t offset, uint64_t chunkSize,
                                            const std::string& shortId, const std::string& name,
                                            const ChunkFactory& factory) {
  std::shared_ptr<DiskCache> disk = LiveDiskCache(info);
  if (!disk) return nullptr;
  uint64_t index = offset / chunkSize;
  uint64_t chunkOffset = index * chunkSize;
  // A whole chunk counts, and so does the object's short last chunk.
  uint64_t length = info.size > chunkOffset ? std::min(chunkSize, info.size - chunkOffset) : 0;
  std::unique_ptr<char[]> buffer = ReadWholeRange(*disk, chunkOffset, length);
  if (!buffer) return nullptr;
  CloudLogPrintf(LOG_ACCESS, "[%s|%s] Disk cache hit for offset %llu (chunk_offset %llu), promoting to main cache",
                 shortId.c_str(), name.c_str(), U(offset), U(chunkOffset));
  std::shared_ptr<Chunk> chunk = factory(index, chunkOffset, length);
  CompleteFromCache(*chunk, buffer.get(), length, Chunk::kFromDiskCache);
  return chunk;
}

std::shared_ptr<Chunk> TakeCompleteColdChunk(uint64_t offset, uint64_t length, const RemoteObjectInfo& info,
                                             const std::shared_ptr<ColdCache>& cold) {
  std::shared_ptr<Chunk> chunk = cold->Promote(offset / cold->chunkSize);
  if (!chunk || !chunk->IsComplete() || !chunk->Contains(offset)) return nullptr;
  CloudLogPrintf(LOG_TRACE, "[ColdCache HIT] offset=%llu length=%llu file=%s (promoted, zero-copy)", U(offset),
                 U(length), info.ObjectKey().c_str());
  return chunk;
}

bool FillChunkFromColdCache(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info,
                            const std::shared_ptr<ColdCache>& cold) {
  uint64_t offset = chunk->GetOffset(), length = chunk->GetLength();
  std::shared_ptr<Chunk> copy = TakeCompleteColdChunk(offset, length, info, cold);
  if (!copy) return false;
  std::unique_ptr<char[]> bytes;
  if (!CopyOut(*copy, offset, length, &bytes)) return false;
  CompleteFromCache(*chunk, bytes.get(), length, Chunk::kFromColdCache);
  chunk->SetCacheLevel(Chunk::kColdCache);
  return true;
}

bool FillChunkFromDiskCache(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info) {
  std::shared_ptr<DiskCache> disk = LiveDiskCache(info);
  if (!disk) return false;
  uint64_t offset = chunk->GetOffset(), length = chunk->GetLength();
  std::unique_ptr<char[]> bytes = ReadWholeRange(*disk, offset, length);
  if (!bytes) return false;
  CompleteFromCache(*chunk, bytes.get(), length, Chunk::kFromDiskCache);
  CloudLogPrintf(LOG_TRACE, "[DiskCache HIT] offset=%llu length=%llu bytes=%ld file=%s (promoted)", U(offset),
                 U(length), static_cast<long>(length), info.ObjectKey().c_str());
  return true;
}

std::shared_ptr<DiskCache> LiveDiskCache(const RemoteObjectInfo& info) {
  DiskCacheInstanceManager* manager = DiskCacheInstanceManager::Inst();
  return manager ? manager->GetInstance(info, false).lock() : nullptr;
}

void StoreFetchedChunk(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info) {
  if (!chunk || !chunk->IsComplete() || ColdCache::IsFailed(*chunk)) return;
  uint64_t offset = chunk->GetOffset(), length = chunk->GetLength();
  // A chunk keeps its planned length when the object ends inside it (a
  // short object, the last chunk): it holds only the bytes up to the end.
  if (offset >= info.size) return;
  length = std::min(length, info.size - offset);
  std::shared_ptr<DiskCache> disk = LiveDiskCache(info);
  // Only bytes of the version the cache files the object under.
  if (!disk || disk->Holds(offset, length) || !disk->HoldsVersion(info.version->ETag())) return;
  // Written from where the download put the bytes: a copy into a fresh
  // buffer first cost a page fault per page and a pass over every byte.
  // A refused insert only costs a later download.
  if (chunk->IsUsable() && chunk->UseInPlace(offset, length, [&](const std::vector<iovec>& pieces) {
        (void)disk->Insert(pieces, offset, false);
      })) {
    chunk->AddCoveredRange(offset, length);  // as a copy out through Read would count it
    return;
  }
  std::unique_ptr<char[]> bytes;
  if (!CopyOut(*chunk, offset, length, &bytes)) return;
  (void)disk->Insert(bytes.get(), offset, length, false);
}

bool FillChunkFromCaches(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info,
                         const std::shared_ptr<ColdCache>& cold) {
  if (!chunk || !chunk->IsUsable()) return true;
  chunk->MarkStarted();
  chunk->StampStartTime();
  if (cold && FillChunkFromColdCache(chunk, info, cold)) return true;
  if (FillChunkFromDiskCache(chunk, info)) return true;
  CloudLogPrintf(LOG_TRACE, "[CACHE MISS] Fetching from cloud offset=%llu length=%llu file=%s",
                 static_cast<unsigned long long>(chunk->GetOffset()),
                 static_cast<unsigned long long>(chunk->GetLength()), info.ObjectKey().c_str());
  return false;
}
