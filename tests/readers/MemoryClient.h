// MemoryClient: an in-memory "cloud" for the reader tests. Its object's
// byte at offset o is ByteAt(o), so objects of any size cost no memory.
// Every fetch is recorded (its range, in the order fetches start); a
// fetch may be held at a gate until released (or until nobody wants the
// chunk any more), or fail from a given offset on, as a persistent server
// error would. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "cloud/s3/read/S3Chunk.h"
#include "common/ThreadPool.h"
#include "read/ChunkFetcher.h"
#include "readers/ReaderCloud.h"

namespace tavo::test {

inline char ByteAt(uint64_t offset) { return static_cast<char>((offset * 131 + offset / 4093) % 251); }

inline std::string Expected(uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  for (uint64_t i = 0; i < length; ++i) out[i] = ByteAt(offset + i);
  return out;
}

struct MemoryClient {
  uint64_t size = 0;
  uint64_t failFrom = UINT64_MAX;  // fetches of ranges reaching past this fail
  bool hold = false;               // fetches starting now wait at the gate
  uint64_t downloadsAtOnce = 0;    // the transfers it keeps on the wire at once; 0: no bound
  bool released = false;           // guarded by mutex

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint64_t, uint64_t>> fetches;  // (first, length) asked
  int stopped = 0;                                    // held fetches ended because the chunk went unwanted
  int waiting = 0;

  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    released = true;
    changed.notify_all();
  }
  std::vector<std::pair<uint64_t, uint64_t>> Fetches() {
    std::lock_guard<std::mutex> lock(mutex);
    return fetches;
  }
  // Waits until n fetches are held at the gate.
  void AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return waiting >= n; });
  }

  void Fetch(const std::shared_ptr<Chunk>& chunk) {
    chunk->MarkStarted();
    QKDOWNSTREAM::ChunkRange range = QKDOWNSTREAM::RangeOfChunk(chunk->GetOffset(), chunk->GetLength(), size);
    if (!chunk->IsUsable()) return;
    {
      std::unique_lock<std::mutex> lock(mutex);
      fetches.emplace_back(range.first, range.Length());
      bool held = hold;
      ++waiting;
      changed.notify_all();
      // Held: a stalled transfer, which a chunk nobody wants any more ends.
      while (held && !released && chunk->IsUsable()) changed.wait_for(lock, std::chrono::milliseconds(2));
      --waiting;
      if (!chunk->IsUsable()) {
        ++stopped;
        return;
      }
    }
    if (range.empty) {
      chunk->MarkComplete(0);
      return;
    }
    if (range.last >= failFrom) {
      chunk->Fail();
      return;
    }
    std::string bytes = Expected(range.first, range.Length());
    chunk->Fill(bytes.data(), bytes.size());
    chunk->MarkComplete(bytes.size());
  }
};

}  // namespace tavo::test

template <>
struct ReaderCloud<tavo::test::MemoryClient> {
  static constexpr const char* kClusterPool = "mem_clst_rder";
  static constexpr const char* kLabel = "MEM";
  static constexpr const char* kIntervalPool = "mem_int_cch";
  static constexpr const char* kRandomPool = "RndRder_MEM";
  static constexpr bool kUsesSharedPool = true;
  static constexpr bool kAsyncFill = false;
  static constexpr bool kStopPoolOnError = false;
  static std::shared_ptr<QKStreamErrorHandler> MakeErrorHandler() { return std::make_shared<QKStreamErrorHandler>(); }
  static std::shared_ptr<ThreadPool> MakePool(const char* name, int64_t threads) {
    return std::make_shared<ThreadPool>(name, threads, 1);
  }
  static std::shared_ptr<Chunk> MakeChunk(uint64_t id, uint64_t offset, uint64_t length,
                                          std::shared_ptr<QKStreamErrorHandler> handler) {
    return std::make_shared<S3Chunk>(id, offset, length, std::move(handler));
  }
  static std::shared_ptr<Chunk> MakeChunkInto(uint64_t id, uint64_t offset, uint64_t length,
                                              std::shared_ptr<QKStreamErrorHandler> handler, char* storage) {
    return std::make_shared<S3Chunk>(id, offset, length, std::move(handler), storage);
  }
  static void Fetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo&,
                    const std::shared_ptr<tavo::test::MemoryClient>& client) {
    client->Fetch(chunk);
  }
  static uint64_t DownloadsAtOnce(const tavo::test::MemoryClient& client) { return client.downloadsAtOnce; }
};
