// The upload handler core and the scheduler's registry with a handler that
// records the parts it is given instead of sending them: when parts become
// ready, which part opens the session, what close waits for and reports,
// and how the registry ends uploads.
#include "upload/CloudUploadFileHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <chrono>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/http/Digest.h"
#include "cloud/http/HttpTypes.h"
#include "common/SharePersist/SharePersist.h"
#include "common/EnvMap.h"
#include "common/SyncPoint.h"
#include "metadata/SpPathKeys.h"
#include "tests/metadata/MapTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "upload/PendingUpload.h"
#include "upload/WriteCache.h"

namespace {

constexpr uint64_t kPart = 1024;

struct SentPart {
  int partNumber;
  uint64_t offset;
  std::string bytes;
  bool singlePart;
  std::string uploadId;
  std::string bodyHash;  // what the part offered as its body's SHA-256
  bool hadBuffer = true;    // the part still held its buffer when it was sent
  bool resentSame = true;   // a second read of its body (a retry's) gave the same bytes
};

// The whole body, read in pieces that do not fall on its part's bounds.
std::string ReadBody(const tavo::http::BodySource& body) {
  std::string bytes(body.Size(), '\0');
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = body.ReadAt(at, bytes.data() + at, std::min<size_t>(300, bytes.size() - at));
    if (n == 0) break;
    at += n;
  }
  bytes.resize(at);
  return bytes;
}

class RecordingHandler final : public CloudUploadFileHandler {
 public:
  explicit RecordingHandler(bool waitInClose = false, std::shared_ptr<SpPathKeys> entry = nullptr,
                            const CLOUDURI& uri = Uri())
      : CloudUploadFileHandler(std::move(entry), 0, uri, nullptr) {
    partSize_ = kPart;
    waitInClose_ = waitInClose;
  }
  ~RecordingHandler() override { StopForDestruction(); }

  static CLOUDURI Uri() {
    CLOUDURI uri;
    uri.scheme = "s3";
    uri.bucket = "b";
    uri.prefix = "/";
    uri.name = "k";
    return uri;
  }

  int StartChunker(int registryId) override {
    return refuseChunker ? -1 : StartChunkerThread("test_chunker", registryId);
  }
  uint64_t GetMaxObjectSize() override { return 0; }

  std::vector<SentPart> Sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  // Waits (bounded, generously) until n parts were sent.
  bool WaitSent(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (Sent().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void SetFileSize(uint64_t size) { fileSize_ = size; }
  void ContinueAnObject() { keepContent_ = true; }
  UploadPart* Reopen(uint64_t offset) { return ReopenPart(offset); }
  void AbortNow() { Abort(); }
  std::vector<int> Removed() {
    std::lock_guard<std::mutex> lock(mutex);
    return removed;
  }

  bool canRewrite = false;
  bool hashParts = false;
  bool fromCopy = false;  // parts go as PartBody gives them, like a cloud that sends from the copy

  bool refuseChunker = false;
  std::atomic<int> failFromPart{1 << 30};  // parts numbered this or higher fail
  std::atomic<int> opens{0};
  std::atomic<int> finalizes{0};
  std::atomic<int> cleans{0};
  std::atomic<int> released{0};  // parts whose buffer went back to the pool
  std::atomic<int> removals{0};  // RemoveObject calls
  std::function<void()> duringFinalize;  // runs inside FinalizeUpload
  std::function<void()> duringOpen;      // runs inside OpenMultipart, on the chunker
  std::atomic<int> taken{0};                    // parts whose task began
  std::counting_semaphore<>* sendGate = nullptr;  // when set, each part task waits for a permit

 protected:
  void UploadChunk(UploadPart* part) override {
    ++taken;
    if (sendGate) sendGate->acquire();
    SentPart record{part->partNumber, part->offset, "", part->singlePart, part->uploadId, part->BodySha256Hex()};
    record.hadBuffer = part->data != nullptr;
    if (fromCopy) {
      std::shared_ptr<const tavo::http::BodySource> body = PartBody(part);
      record.bytes = ReadBody(*body);
      record.resentSame = ReadBody(*body) == record.bytes;
    } else {
      record.bytes.assign(part->data, part->extent);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(std::move(record));
    }
    if (part->partNumber >= failFromPart) Abort();
    ReleasePart(part, true);
    ++released;
    PartTaskDone();
  }
  std::string OpenMultipart() override {
    ++opens;
    if (duringOpen) duringOpen();
    return "upload-1";
  }
  int FinalizeUpload() override {
    ++finalizes;
    if (duringFinalize) duringFinalize();
    return 0;
  }
  int RemoveObject(const CLOUDURI&) override {
    ++removals;
    return 0;
  }
  int CleanRemoteChunks() override {
    ++cleans;
    return 0;
  }
  bool CanRewriteParts() override { return canRewrite; }
  bool SendsPartsFromCopy() override { return fromCopy; }
  std::unique_ptr<PartDigest> NewPartDigest() override {
    struct Sha256 final : PartDigest {
      void Update(const void* data, size_t length) override { sha.Update(data, length); }
      std::string FinishHex() override { return sha.FinishHex(); }
      tavo::http::Sha256Stream sha;
    };
    return hashParts ? std::make_unique<Sha256>() : nullptr;
  }
  void RemovePart(UploadedPartRecord* record) override {
    std::lock_guard<std::mutex> lock(mutex);
    removed.push_back(record->partNumber);
  }

 private:
  std::mutex mutex;
  std::vector<SentPart> sent;
  std::vector<int> removed;
};

UpstreamSettings Settings(bool blockOnClose = false) {
  UpstreamSettings s;
  s.cacheBytes = 64 * kPart;
  s.threads = 4;
  s.blockOnClose = blockOnClose;
  return s;
}

std::string Bytes(size_t n, char first) {
  std::string text(n, ' ');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>(first + i % 26);
  return text;
}

TEST(CloudUploadFileHandler, FullPartsGoWhenWrittenTheLastAtClose) {
  tavo::test::LogCapture log;
  WriteCache cache(Settings());
  auto handler = std::make_shared<RecordingHandler>(true);
  int id = cache.Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  std::string data = Bytes(2 * kPart + 512, 'a');
  uint64_t size = 0;
  for (uint64_t at = 0; at < data.size(); at += 256) {
    bool deltaFull = true;
    uint64_t fileEnd = 0;
    ASSERT_EQ(cache.Write(id, data.data() + at, at, 256, size, &deltaFull, &fileEnd), 256);
    EXPECT_FALSE(deltaFull);
    size = at + 256;
    EXPECT_EQ(fileEnd, size);
  }
  ASSERT_TRUE(handler->WaitSent(2)) << "full, written parts are ready before close";
  EXPECT_EQ(handler->Sent().size(), 2u) << "the partly filled last part waits for close";
  EXPECT_GE(log.Count("ready for upload due to total data written"), 2);

  EXPECT_EQ(cache.Close(id), 0);
  std::vector<SentPart> sent = handler->Sent();
  ASSERT_EQ(sent.size(), 3u);
  // The two full parts go up on different workers, so they may arrive in either order.
  std::sort(sent.begin(), sent.end(), [](const SentPart& a, const SentPart& b) { return a.partNumber < b.partNumber; });
  EXPECT_EQ(handler->opens.load(), 1) << "the first full part opened the session, once";
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].partNumber, i + 1);
    EXPECT_EQ(sent[i].offset, i * kPart);
    EXPECT_FALSE(sent[i].singlePart);
    EXPECT_EQ(sent[i].uploadId, "upload-1");
    joined += sent[i].bytes;
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(handler->finalizes.load(), 1);
  EXPECT_EQ(cache.EntryCount(), 0u);
}

// An upload keeps a copy of its bytes to resume from after a crash, unless
// its writer keeps them itself until the object is complete (a file moved
// into the cloud): then no copy is written, and none is left behind.
TEST(CloudUploadFileHandler, OnlyAWriterThatKeepsNoBytesOfItsOwnGetsACopy) {
  tavo::test::TempDir storeDir("/dev/shm");
  tavo::test::TempDir copies;
  int status = DB_NOTSTARTED;
  SharePersist store(storeDir.path(), &status);
  ASSERT_TRUE(store.Good());
  SetPendingUploadStoreForTesting(&store);
  SetPendingUploadFolderForTesting(copies.path() + "/");
  for (bool sourceKept : {false, true}) {
    SCOPED_TRACE(sourceKept ? "the writer keeps its bytes" : "a program's writes");
    WriteCache cache(Settings(true));
    auto handler = std::make_shared<RecordingHandler>(true);
    if (sourceKept) handler->SkipPendingCopy();
    int id = cache.Register(handler, RecordingHandler::Uri());
    ASSERT_GE(id, 0);
    std::string data = Bytes(3 * kPart, 'c');
    ASSERT_EQ(cache.Write(id, data.data(), 0, data.size(), 0, nullptr, nullptr), static_cast<int64_t>(data.size()));
    EXPECT_EQ(handler->PendingCopy() != nullptr, !sourceKept);
    EXPECT_EQ(PendingUpload::AnyLeft(), !sourceKept) << "the copy's file while the upload runs";
    EXPECT_EQ(cache.Close(id), 0);
    EXPECT_FALSE(PendingUpload::AnyLeft()) << "a landed upload leaves no copy";
  }
  SetPendingUploadFolderForTesting("");
  SetPendingUploadStoreForTesting(nullptr);
}

// The store and folder of the uploads' copies, for one test.
class CopyStore {
 public:
  CopyStore() : store_(storeDir_.path(), &status_) {
    SetPendingUploadStoreForTesting(&store_);
    SetPendingUploadFolderForTesting(copies_.path() + "/");
  }
  ~CopyStore() {
    SetPendingUploadFolderForTesting("");
    SetPendingUploadStoreForTesting(nullptr);
  }
  [[nodiscard]] bool Good() const { return store_.Good(); }

 private:
  tavo::test::TempDir storeDir_{"/dev/shm"};
  tavo::test::TempDir copies_;
  int status_ = DB_NOTSTARTED;
  SharePersist store_;
};

// A part whose bytes are in the upload's copy, or in the source file its
// writer keeps, goes up from there, its buffer already back in the pool:
// what it sends, and what a retry sends again, must be the bytes written,
// and a part that fails still fails the close that waits for it.
TEST(CloudUploadFileHandler, PartsSentFromTheCopyCarryTheWrittenBytes) {
  CopyStore copies;
  ASSERT_TRUE(copies.Good());
  // The last part is partly filled: it goes only once close copied it.
  const std::string data = Bytes(5 * kPart + 300, 'f');
  tavo::test::TempDir dir;
  tavo::test::WriteFileText(dir / "source", data);
  const int source = open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  const struct {
    const char* what;
    bool fromCopy;   // the cloud sends parts from the copy
    bool keepsCopy;  // the upload has a copy
    bool kept;       // else the writer keeps the source and names it
    bool fails;      // the second part fails
  } cases[] = {
      {"sent from the buffer", false, true, false, false},
      {"sent from the copy", true, true, false, false},
      {"no copy to send from", true, false, false, false},
      {"sent from the kept source", true, false, true, false},
      {"a kept source, a cloud that sends from buffers", false, false, true, false},
      {"a part sent from the copy fails", true, true, false, true},
      {"a part sent from the kept source fails", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteCache cache(Settings());
    auto handler = std::make_shared<RecordingHandler>(true);
    handler->fromCopy = c.fromCopy;
    handler->hashParts = true;
    if (c.fails) handler->failFromPart = 2;
    if (!c.keepsCopy) handler->SkipPendingCopy(c.kept ? source : -1);
    int id = cache.Register(handler, RecordingHandler::Uri());
    ASSERT_GE(id, 0);
    bool written = true;
    for (uint64_t at = 0; at < data.size() && written; at += 512) {
      const uint64_t n = std::min<uint64_t>(512, data.size() - at);
      written = cache.Write(id, data.data() + at, at, n, at, nullptr, nullptr) == static_cast<int64_t>(n);
    }
    errno = 0;
    const int closed = cache.Close(id);
    if (c.fails) {
      EXPECT_EQ(closed, -1);
      EXPECT_EQ(errno, EIO);
      continue;
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(closed, 0);
    std::vector<SentPart> sent = handler->Sent();
    std::sort(sent.begin(), sent.end(), [](const SentPart& a, const SentPart& b) { return a.partNumber < b.partNumber; });
    ASSERT_EQ(sent.size(), 6u);
    std::string joined;
    for (const SentPart& part : sent) {
      SCOPED_TRACE("part " + std::to_string(part.partNumber));
      EXPECT_EQ(part.offset, joined.size());
      EXPECT_EQ(part.hadBuffer, !(c.fromCopy && (c.keepsCopy || c.kept)));
      EXPECT_TRUE(part.resentSame);
      EXPECT_EQ(part.bodyHash, tavo::http::HexLower(tavo::http::Sha256(part.bytes)));
      joined += part.bytes;
    }
    EXPECT_EQ(joined, data);
  }
  close(source);
}

TEST(CloudUploadFileHandler, SmallFileIsOnePartAndAGapIsZeroFilled) {
  WriteCache cache(Settings());
  auto handler = std::make_shared<RecordingHandler>(true);
  int id = cache.Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  ASSERT_EQ(cache.Write(id, "abc", 0, 3, 0, nullptr, nullptr), 3);
  ASSERT_EQ(cache.Write(id, "z", 10, 1, 3, nullptr, nullptr), 1) << "a write a little past the end";
  EXPECT_EQ(cache.Close(id), 0);
  std::vector<SentPart> sent = handler->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].singlePart);
  EXPECT_EQ(sent[0].bytes, std::string("abc\0\0\0\0\0\0\0z", 11));
  EXPECT_EQ(handler->opens.load(), 0);
}

// Part buffers come from the pool uncleared, and the pool hands a later
// file the buffer an earlier file's part went up from. A hole, whether zero
// fill past the file's end or a write that lands past what the part holds,
// must go up as zeros, never as the earlier file's bytes.
TEST(CloudUploadFileHandler, HolesInAReusedBufferGoUpAsZeros) {
  struct Step {
    const char* bytes;
    uint64_t offset;
    uint64_t size;  // the write file's size the write is given
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string expected;  // every part sent, joined
  };
  const std::string z7(7, '\0');
  const Case cases[] = {
      {"a hole at the start", {{"z", 10, 0}}, std::string(10, '\0') + "z"},
      {"a hole after the first bytes", {{"abc", 0, 0}, {"z", 10, 3}}, "abc" + z7 + "z"},
      {"a hole up to the next part", {{"abc", 0, 0}, {"z", kPart + 10, 3}},
       "abc" + std::string(kPart - 3 + 10, '\0') + "z"},
      {"a write past the part's bytes but inside the file's size", {{"abc", 0, 0}, {"z", 10, 64}},
       "abc" + z7 + "z"},
      {"zero fill, then bytes inside the filled range", {{"z", 10, 0}, {"ab", 4, 11}},
       std::string(4, '\0') + "ab" + std::string(4, '\0') + "z"},
  };
  for (const Case& c : cases) {
    WriteCache cache(Settings());
    auto earlier = std::make_shared<RecordingHandler>(true);
    int first = cache.Register(earlier, RecordingHandler::Uri());
    ASSERT_GE(first, 0);
    std::string old(kPart, 'X');
    ASSERT_EQ(cache.Write(first, old.data(), 0, kPart, 0, nullptr, nullptr), static_cast<int64_t>(kPart));
    ASSERT_EQ(cache.Close(first), 0);
    ASSERT_EQ(cache.Pool().GrantedBytes(), kPart) << "the earlier file's buffer is kept";

    auto handler = std::make_shared<RecordingHandler>(true);
    int id = cache.Register(handler, RecordingHandler::Uri());
    ASSERT_GE(id, 0);
    for (const Step& step : c.steps) {
      uint64_t n = std::strlen(step.bytes);
      ASSERT_EQ(cache.Write(id, step.bytes, step.offset, n, step.size, nullptr, nullptr), static_cast<int64_t>(n))
          << c.what;
      if (&step == &c.steps.front()) {
        EXPECT_EQ(cache.Pool().GrantedBytes(), kPart) << c.what << ": the first part took the kept buffer";
      }
    }
    EXPECT_EQ(cache.Close(id), 0) << c.what;
    std::vector<SentPart> sent = handler->Sent();
    std::sort(sent.begin(), sent.end(), [](const SentPart& a, const SentPart& b) { return a.offset < b.offset; });
    std::string joined;
    for (const SentPart& part : sent) joined += part.bytes;
    EXPECT_EQ(joined, c.expected) << c.what;
  }
}

// Over plain HTTP every part's body is signed by its SHA-256, which the
// part's task takes from its buffer. A digest that missed a byte would have
// the server refuse the part, and one taken before the last write to the
// part would be stale: what is offered must be the digest of exactly what
// goes up, whatever order the bytes came in.
TEST(CloudUploadFileHandler, PartsOfferTheTrueDigestOfWhatGoesUp) {
  struct Step {
    uint64_t offset;
    std::string bytes;
  };
  const struct {
    const char* what;
    std::vector<Step> steps;
    bool known;  // every part offers its digest
  } cases[] = {
      {"in order over three parts", {{0, Bytes(kPart, 'a')}, {kPart, Bytes(kPart, 'b')}, {2 * kPart, "tail"}}, true},
      {"in small pieces", {{0, "ab"}, {2, "cd"}, {4, Bytes(kPart, 'e')}}, true},
      {"a hole zero-filled first", {{0, "abc"}, {10, "z"}}, true},
      {"bytes written again", {{0, "abcdef"}, {2, "XY"}}, true},
      {"a part written back to front", {{kPart - 2, "yz"}, {0, Bytes(kPart - 2, 'x')}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteCache cache(Settings());
    auto handler = std::make_shared<RecordingHandler>(true);
    handler->hashParts = true;
    int id = cache.Register(handler, RecordingHandler::Uri());
    ASSERT_GE(id, 0);
    uint64_t size = 0;
    for (const Step& step : c.steps) {
      ASSERT_EQ(cache.Write(id, step.bytes.data(), step.offset, step.bytes.size(), size, nullptr, nullptr),
                static_cast<int64_t>(step.bytes.size()));
      size = std::max<uint64_t>(size, step.offset + step.bytes.size());
    }
    ASSERT_EQ(cache.Close(id), 0);
    ASSERT_FALSE(handler->Sent().empty());
    for (const SentPart& part : handler->Sent()) {
      if (!part.bodyHash.empty()) {
        EXPECT_EQ(part.bodyHash, tavo::http::HexLower(tavo::http::Sha256(part.bytes))) << "part " << part.partNumber;
      }
      EXPECT_EQ(!part.bodyHash.empty(), c.known) << "part " << part.partNumber;
    }
  }
}

TEST(CloudUploadFileHandler, WithoutADelayAZeroFilledPartGoesAtOnce) {
  SetEnvIfLoaded("TAVO_UPLOAD_DELAY_MS", "0", 1);
  auto handler = std::make_shared<RecordingHandler>(true);
  UnsetEnvIfLoaded("TAVO_UPLOAD_DELAY_MS");
  WriteCache cache(Settings());
  int id = cache.Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  ASSERT_EQ(cache.Write(id, "z", kPart + 10, 1, 0, nullptr, nullptr), 1);
  ASSERT_TRUE(handler->WaitSent(1)) << "the first part holds only zero fill, and nothing waits";
  EXPECT_EQ(handler->Sent()[0].bytes, std::string(kPart, '\0'));
  EXPECT_EQ(cache.Close(id), 0);
  ASSERT_EQ(handler->Sent().size(), 2u);
  EXPECT_EQ(handler->Sent()[1].bytes, std::string(10, '\0') + "z");
}

TEST(UploadPart, ReadinessRules) {
  struct Case {
    const char* what;
    uint64_t extent, written, lastWritePos, fileEnd, lastWriteMs;
    int32_t delayMs;
    uint64_t offsetThreshold;
    bool busy;
    bool ready;
  };
  const uint64_t now = 100000;
  const Case cases[] = {
      {"full and written", kPart, kPart, 5000, kPart, now, 3000, 0, false, true},
      {"not full", kPart - 1, kPart - 1, 5000, kPart, 0, 3000, 0, false, false},
      {"holds the write position", kPart, kPart, 10, kPart, 0, 3000, 0, false, false},
      {"busy", kPart, kPart, 5000, kPart, 0, 3000, 0, true, false},
      {"zero-filled, recent", kPart, 0, 5000, kPart, now, 3000, 0, false, false},
      {"zero-filled, old", kPart, 0, 5000, kPart, now - 3001, 3000, 0, false, true},
      {"zero-filled, no delay", kPart, 0, 5000, kPart, now, 0, 0, false, true},
      {"far from the end", kPart, 0, 5000, 3 * kPart, now, 3000, kPart, false, true},
      {"near the end", kPart, 0, 5000, 2 * kPart - 1, now, 3000, kPart, false, false},
      {"distance rule off", kPart, 0, 5000, 100 * kPart, now, 3000, 0, false, false},
  };
  for (const Case& c : cases) {
    UploadPart part;
    part.capacity = kPart;
    part.extent = c.extent;
    part.written = c.written;
    part.lastWriteMs = c.lastWriteMs;
    part.busy = c.busy;
    EXPECT_EQ(part.IsReady(c.lastWritePos, c.fileEnd, c.delayMs, c.offsetThreshold, now), c.ready) << c.what;
  }
}

TEST(CloudUploadFileHandler, CloseBlocksForSyncLargeFilesAndTheSetting) {
  WriteCache plain(Settings());
  WriteCache blocking(Settings(true));
  RecordingHandler background;
  background.AttachPool(&plain.Pool(), &plain, 1);
  EXPECT_FALSE(background.ShouldBlockInClose());
  background.SetFileSize(268435456);
  EXPECT_TRUE(background.ShouldBlockInClose()) << "256 MiB";

  RecordingHandler synced(true);
  synced.AttachPool(&plain.Pool(), &plain, 1);
  EXPECT_TRUE(synced.ShouldBlockInClose()) << "O_SYNC";

  RecordingHandler bySetting;
  bySetting.AttachPool(&blocking.Pool(), &blocking, 1);
  EXPECT_TRUE(bySetting.ShouldBlockInClose()) << "TAVO_UPLOAD_BLOCKING_CLOSE=true";
}

// A close that waited for an upload that then failed used to return 0: the
// program believed its data was stored.
TEST(CloudUploadFileHandler, WaitedCloseReportsAFailedUpload) {
  auto cache = std::make_unique<WriteCache>(Settings());
  auto handler = std::make_shared<RecordingHandler>(true);
  handler->failFromPart = 2;  // the last part, which goes at close
  int id = cache->Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  std::string data = Bytes(kPart + 1, 'a');
  ASSERT_EQ(cache->Write(id, data.data(), 0, data.size(), 0, nullptr, nullptr), static_cast<int64_t>(data.size()));
  errno = 0;
  EXPECT_EQ(cache->Close(id), -1);
  EXPECT_EQ(errno, EIO);
  cache.reset();  // lets the finish that the abort started run to its end
  EXPECT_TRUE(handler->Completed());
  EXPECT_EQ(handler->finalizes.load(), 0) << "an aborted upload is not completed";
  EXPECT_EQ(handler->cleans.load(), 1) << "what it left in the cloud is removed";
}

TEST(CloudUploadFileHandler, BackgroundCloseReturnsAtOnceAndDestroyWaits) {
  auto cache = std::make_unique<WriteCache>(Settings());
  auto handler = std::make_shared<RecordingHandler>();
  int id = cache->Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  ASSERT_EQ(cache->Write(id, "abc", 0, 3, 0, nullptr, nullptr), 3);
  EXPECT_EQ(cache->Close(id), 0);
  EXPECT_EQ(cache->Close(id), 0) << "a second close of the same id";
  cache.reset();  // exit: waits for the background upload
  EXPECT_EQ(handler->finalizes.load(), 1);
  EXPECT_EQ(handler->Sent().size(), 1u);
  EXPECT_TRUE(handler->Completed());
}

// Regression: a file whose name was removed while it was open (or still
// going up after close) came back at the end of its upload. A discarded
// upload sends no whole-object PUT and completes no session; one whose
// last request was in flight at the discard, or that continues an object
// an earlier flush left, removes the object again, unless a later upload
// of this process writes the name anew. A flush takes the discard back.
TEST(CloudUploadFileHandler, DiscardedUploadLeavesNoObject) {
  struct Case {
    const char* what;
    size_t bytes;
    bool discardDuringFinalize;
    bool laterUploadOfTheName;
    bool continuesAnObject;  // an earlier flush of the removed file left one
    bool takenBackForAFlush;
    size_t sentBeforeDiscard;  // the session's parts go on after the discard
    size_t sent;
    int finalizes, removals;
  } cases[] = {
      {"small file, discarded before close", 100, false, false, false, false, 0, 0, 0, 0},
      {"parts sent, discarded before close", 2 * kPart + 10, false, false, false, false, 2, 3, 0, 0},
      {"discarded while the completion ran", 2 * kPart + 10, true, false, false, false, 0, 3, 1, 1},
      {"the same, and the name written anew", 2 * kPart + 10, true, true, false, false, 0, 3, 1, 0},
      {"continues the object a flush left", 100, false, false, true, false, 0, 0, 0, 1},
      {"taken back for a flush", 100, false, false, false, true, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteCache cache(Settings());
    auto handler = std::make_shared<RecordingHandler>(true);
    if (c.continuesAnObject) handler->ContinueAnObject();
    int id = cache.Register(handler, RecordingHandler::Uri());
    ASSERT_GE(id, 0);
    const std::string data = Bytes(c.bytes, 'a');
    ASSERT_EQ(cache.Write(id, data.data(), 0, data.size(), 0, nullptr, nullptr), static_cast<int64_t>(data.size()));
    auto later = std::make_shared<RecordingHandler>(true);
    int laterId = -1;
    if (c.discardDuringFinalize) {
      handler->duringFinalize = [&] {
        cache.DiscardUploads(RecordingHandler::Uri());
        if (c.laterUploadOfTheName) laterId = cache.Register(later, RecordingHandler::Uri());
      };
    } else {
      ASSERT_TRUE(handler->WaitSent(c.sentBeforeDiscard));
      cache.DiscardUploads(RecordingHandler::Uri());
      if (c.takenBackForAFlush) handler->Discard(false);
    }
    EXPECT_EQ(cache.Close(id), 0);
    EXPECT_EQ(handler->Sent().size(), c.sent);
    for (const SentPart& part : handler->Sent()) EXPECT_EQ(part.singlePart, c.takenBackForAFlush);
    EXPECT_EQ(handler->finalizes.load(), c.finalizes);
    EXPECT_EQ(handler->removals.load(), c.removals);
    if (c.finalizes == 0) {
      EXPECT_GE(handler->cleans.load(), 1) << "an open session is aborted";
    }
    if (laterId >= 0) {
      EXPECT_EQ(cache.Close(laterId), 0);
    }
  }
}

// Only the removed name's uploads are discarded.
TEST(WriteCache, DiscardTouchesOnlyTheRemovedName) {
  WriteCache cache(Settings());
  CLOUDURI other = RecordingHandler::Uri();
  other.name = "other";
  auto removed = std::make_shared<RecordingHandler>(true);
  auto kept = std::make_shared<RecordingHandler>(true, nullptr, other);
  int removedId = cache.Register(removed, RecordingHandler::Uri());
  int keptId = cache.Register(kept, other);
  ASSERT_GE(removedId, 0);
  ASSERT_GE(keptId, 0);
  for (int id : {removedId, keptId}) ASSERT_EQ(cache.Write(id, "abc", 0, 3, 0, nullptr, nullptr), 3);
  cache.DiscardUploads(RecordingHandler::Uri());
  EXPECT_EQ(cache.Close(removedId), 0);
  EXPECT_EQ(cache.Close(keptId), 0);
  EXPECT_EQ(removed->Sent().size(), 0u);
  ASSERT_EQ(kept->Sent().size(), 1u);
  EXPECT_EQ(kept->Sent()[0].bytes, "abc");
  EXPECT_EQ(kept->finalizes.load(), 1);
}

// Part 1 is uploaded and its buffer kept by the pool; part 2 (one byte at
// kPart) already exists, so no later grant takes that buffer over.
void SendFirstPartKeepingItsBuffer(WriteCache& cache, int id, RecordingHandler& handler, const std::string& data) {
  ASSERT_EQ(cache.Write(id, "z", kPart, 1, 0, nullptr, nullptr), 1) << "zero fill makes part 1, part 2 holds z";
  ASSERT_EQ(cache.Write(id, data.data(), 0, kPart, kPart + 1, nullptr, nullptr), static_cast<int64_t>(kPart));
  for (int i = 0; i < 2000 && handler.released.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(handler.released.load(), 1);
}

TEST(CloudUploadFileHandler, RewriteOfAnUploadedPartReopensIt) {
  WriteCache cache(Settings());
  auto handler = std::make_shared<RecordingHandler>(true);
  handler->canRewrite = true;
  int id = cache.Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  std::string data = Bytes(kPart, 'a');
  SendFirstPartKeepingItsBuffer(cache, id, *handler, data);
  ASSERT_EQ(cache.Write(id, "XYZ", 5, 3, kPart + 1, nullptr, nullptr), 3) << "a write below the size";
  EXPECT_EQ(cache.Close(id), 0);
  std::vector<SentPart> sent = handler->Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(handler->Removed(), std::vector<int>{1}) << "the first upload of the range is dropped";
  std::string expected = data;
  expected.replace(5, 3, "XYZ");
  bool resent = false;
  for (const SentPart& part : sent) resent |= part.partNumber == 3 && part.offset == 0 && part.bytes == expected;
  EXPECT_TRUE(resent) << "the range went up again, as part 3, with its old bytes and the new ones";
}

// A re-opened part that could not take over its uploaded range used to be
// freed while still on the pending list; the destructor then freed it again.
TEST(CloudUploadFileHandler, ReopenedPartThatCannotBeUsedIsUnlinked) {
  auto cache = std::make_unique<WriteCache>(Settings());
  auto handler = std::make_shared<RecordingHandler>(true);
  handler->canRewrite = true;
  int id = cache->Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  SendFirstPartKeepingItsBuffer(*cache, id, *handler, Bytes(kPart, 'a'));
  handler->AbortNow();
  EXPECT_EQ(handler->Reopen(0), nullptr) << "the kept buffer came back, but the upload has failed";
  EXPECT_EQ(cache->Close(id), -1);
  cache.reset();
  handler.reset();  // frees every part once
}

// The finish of an upload used to be queued on "gen_pool" alone: with its
// workers all waiting for uploads (merges wait for their writers), the
// finish never ran.
TEST(WriteCache, FinishRunsWhileEveryGeneralWorkerWaits) {
  UpstreamSettings settings = Settings();
  settings.threads = 1;
  WriteCache cache(settings);
  auto handler = std::make_shared<RecordingHandler>();
  std::promise<void> started;
  std::promise<bool> sawCompletion;
  cache.Pool().EnqueueGeneral([&] {
    started.set_value();
    bool done = false;
    for (int i = 0; i < 2000 && !(done = handler->Completed()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawCompletion.set_value(done);
  });
  started.get_future().wait();
  int id = cache.Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  EXPECT_EQ(cache.Close(id), 0) << "an empty file: the chunker itself queues the finish";
  EXPECT_TRUE(sawCompletion.get_future().get());
}

TEST(CloudUploadFileHandler, CompletionStoresTheFinalSizeInThePathsRecord) {
  maptest::MapFixture f;
  f.Put("s3://b/k", kSpCloudStat, 600000);
  auto entry = std::make_shared<SpPathKeys>(&f.map, "s3://b/k");
  WriteCache cache(Settings());
  auto handler = std::make_shared<RecordingHandler>(true, entry);
  int id = cache.Register(handler, RecordingHandler::Uri());
  ASSERT_GE(id, 0);
  std::string data = Bytes(kPart + 7, 'a');
  ASSERT_EQ(cache.Write(id, data.data(), 0, data.size(), 0, nullptr, nullptr), static_cast<int64_t>(data.size()));
  EXPECT_EQ(cache.Close(id), 0);
  EXPECT_EQ(f.Read("s3://b/k")->stat.size, data.size());
  EXPECT_EQ(entry->GetPendingSize(), -1) << "the pending size is gone once stored";
}

// The removal again at the end of a discarded upload asks the shared
// store first: a name another process made anew meanwhile keeps its object.
TEST(CloudUploadFileHandler, DiscardedUploadRemovesOnlyANameThatStaysRemoved) {
  for (bool madeAnew : {false, true}) {
    SCOPED_TRACE(madeAnew ? "made anew by another process" : "still removed");
    maptest::MapFixture f;
    f.Put("s3://b/k", kSpCloudStat, 600000);
    auto entry = std::make_shared<SpPathKeys>(&f.map, "s3://b/k");
    if (!madeAnew) entry->MarkDeletedByAction();
    WriteCache cache(Settings());
    auto handler = std::make_shared<RecordingHandler>(true, entry);
    handler->ContinueAnObject();
    int id = cache.Register(handler, RecordingHandler::Uri());
    ASSERT_GE(id, 0);
    cache.DiscardUploads(RecordingHandler::Uri());
    EXPECT_EQ(cache.Close(id), 0);
    EXPECT_EQ(handler->removals.load(), madeAnew ? 0 : 1);
  }
}

// A registration whose chunker never started used to hand out an id whose
// upload could never complete (and whose close waited for ever).
TEST(WriteCache, RegistrationFailsWithoutAChunker) {
  WriteCache cache(Settings());
  auto handler = std::make_shared<RecordingHandler>();
  handler->refuseChunker = true;
  EXPECT_EQ(cache.Register(handler, RecordingHandler::Uri()), -1);
  EXPECT_EQ(cache.EntryCount(), 0u);
  auto working = std::make_shared<RecordingHandler>();
  EXPECT_GE(cache.Register(working, RecordingHandler::Uri()), 0) << "the open-upload slot was given back";
}

// One small file's whole upload: register, write, close that waits.
bool UploadOneFile(WriteCache& cache, const std::shared_ptr<RecordingHandler>& handler) {
  const int id = cache.Register(handler, RecordingHandler::Uri());
  return id >= 0 && cache.Write(id, "abc", 0, 3, 0, nullptr, nullptr) == 3 && cache.Close(id) == 0 &&
         handler->finalizes.load() == 1;
}

// Chunker threads wait a while for the next upload once theirs is done. An
// upload still open keeps its thread: the next files must get threads of
// their own, not queue behind it.
TEST(CloudUploadFileHandler, EveryOpenUploadHasAChunkerOfItsOwn) {
  WriteCache cache(Settings());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(UploadOneFile(cache, std::make_shared<RecordingHandler>(true))) << "file " << i;
  auto held = std::make_shared<RecordingHandler>(true);
  const int heldId = cache.Register(held, RecordingHandler::Uri());
  ASSERT_GE(heldId, 0);
  ASSERT_EQ(cache.Write(heldId, "held", 0, 4, 0, nullptr, nullptr), 4);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(UploadOneFile(cache, std::make_shared<RecordingHandler>(true))) << "beside an open file, " << i;
  EXPECT_EQ(cache.Close(heldId), 0);
  EXPECT_EQ(held->finalizes.load(), 1);
}

// A child forked while a chunker thread of its parent waits for work has no
// such thread: handing its uploads to it would leave them undone.
TEST(CloudUploadFileHandler, AForkedChildUploadsWithoutItsParentsWaitingThreads) {
  {
    WriteCache cache(Settings());
    ASSERT_TRUE(UploadOneFile(cache, std::make_shared<RecordingHandler>(true)));
  }
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a lost upload would wait for ever
    bool uploaded = false;
    {
      WriteCache cache(Settings());
      uploaded = UploadOneFile(cache, std::make_shared<RecordingHandler>(true));
    }
    _exit(uploaded ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(WriteCache, ForgetLeavesTheParentsManagerAndDestroyEndsTheNewOne) {
  WriteCache* parent = WriteCache::Instance();
  WriteCache::Forget();
  WriteCache* child = WriteCache::Instance();
  EXPECT_NE(parent, child);
  WriteCache::Destroy();
  delete parent;  // in a real child it is abandoned; here its threads exist
}

// Counts the writer's arrivals at the window's wait, and the ends of
// the writes made on other threads.
struct WindowWaits : tavo::SyncPointHandler {
  std::mutex mutex;
  std::condition_variable changed;
  int waits = 0;
  int returned = 0;
  void Reached(std::string_view name) override {
    if (name != "CloudUploadFileHandler::WaitForWriteWindow") return;
    std::lock_guard<std::mutex> lock(mutex);
    ++waits;
    changed.notify_all();
  }
  void Returned() {
    std::lock_guard<std::mutex> lock(mutex);
    ++returned;
    changed.notify_all();
  }
  // Until the writer has waited `n` times or a write returned; whether
  // it waited.
  bool WaitedBeforeReturning(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return waits >= n || returned >= n; });
    return waits >= n && returned < n;
  }
};

// One upload in a write cache wide enough that neither the running-part
// limit nor the cache stops its writer first, each part task waiting for a
// permit of gate: the window tests' writer, writing whole parts by index.
struct GatedUpload {
  explicit GatedUpload(bool fromCopy) {
    UpstreamSettings settings = Settings();
    settings.threads = 64;
    settings.cacheBytes = 256 * kPart;
    cache = std::make_unique<WriteCache>(settings);
    handler->fromCopy = fromCopy;
    handler->sendGate = &gate;
    id = cache->Register(handler, RecordingHandler::Uri());
  }
  int64_t Write(uint64_t index) {
    return cache->Write(id, part.data(), index * kPart, kPart, index * kPart, nullptr, nullptr);
  }
  // Whether n parts were taken by their tasks within 20 s.
  bool WaitTaken(int n) {
    for (int i = 0; i < 4000 && handler->taken.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return handler->taken.load() >= n;
  }

  std::counting_semaphore<> gate{0};
  std::unique_ptr<WriteCache> cache;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  int id = -1;
  const std::string part = Bytes(kPart, 'a');
};

// Regression: a writer faster than its uploads filled part buffers until the
// whole upload cache was in use (about 0.9 GB for a 1 GiB dd). A writer now
// waits while its window of parts is in flight, and a part that fails
// meanwhile ends the wait with EIO instead of leaving the writer waiting.
TEST(CloudUploadFileHandler, WriterWaitsWhileItsWindowIsInFlightAndAFailureEndsTheWait) {
  CopyStore copies;  // the failed upload keeps its copy: in a folder of the test's own
  WindowWaits writer;
  tavo::SetSyncPointHandler(&writer);
  GatedUpload upload(false);
  ASSERT_GE(upload.id, 0);
  constexpr int kWindow = 16;
  for (int i = 0; i < kWindow; ++i) {
    ASSERT_EQ(upload.Write(i), static_cast<int64_t>(kPart));
    ASSERT_TRUE(upload.WaitTaken(i + 1)) << "part " << i + 1 << " was not taken";
  }
  EXPECT_EQ(writer.waits, 0) << "the writer waited before its window was in flight";

  int64_t result = 0;
  std::thread next([&] {
    result = upload.Write(kWindow);
    writer.Returned();
  });
  EXPECT_TRUE(writer.WaitedBeforeReturning(1)) << "a full window of parts in flight did not hold the writer";
  upload.gate.release();  // one part goes up and frees its room
  next.join();
  EXPECT_EQ(result, static_cast<int64_t>(kPart));
  ASSERT_TRUE(upload.WaitTaken(kWindow + 1));

  int error = 0;
  std::thread last([&] {
    result = upload.Write(kWindow + 1);
    error = errno;
    writer.Returned();
  });
  EXPECT_TRUE(writer.WaitedBeforeReturning(2));
  upload.handler->failFromPart = 0;  // the next part to go fails
  upload.gate.release();
  last.join();
  EXPECT_EQ(result, -1) << "a waiting writer must learn of the failed upload";
  EXPECT_EQ(error, EIO);
  tavo::SetSyncPointHandler(nullptr);
  upload.gate.release(2 * kWindow);
  (void)upload.cache->Close(upload.id);
  upload.cache.reset();
  EXPECT_TRUE(upload.handler->Failed());
}

// The chunker opens the session before the first part goes; meanwhile it
// takes nothing, and a writer that counted only parts in flight ran on into
// the whole cache. The filled parts still pending count toward the window,
// which is smaller for parts sent from the copy: each buffer beyond it would
// be fresh memory.
TEST(CloudUploadFileHandler, FilledPartsTheChunkerHasNotTakenHoldTheWriterToo) {
  CopyStore copies;
  ASSERT_TRUE(copies.Good());
  const struct {
    bool fromCopy;
    uint64_t parts;  // parts made before the writer waits, at most
  } cases[] = {
      {false, 1 + 8},  // the part that waits for the session, and the filled ones behind it
      {true, kCopySentHeldParts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fromCopy ? "sent from the copy" : "sent from the buffers");
    WindowWaits writer;
    tavo::SetSyncPointHandler(&writer);
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    UpstreamSettings settings = Settings();
    settings.threads = 64;
    settings.cacheBytes = 256 * kPart;
    auto cache = std::make_unique<WriteCache>(settings);
    auto handler = std::make_shared<RecordingHandler>();
    handler->fromCopy = c.fromCopy;
    handler->duringOpen = [open] { open.wait(); };
    int id = cache->Register(handler, RecordingHandler::Uri());
    ASSERT_GE(id, 0);
    const std::string part = Bytes(kPart, 'a');
    std::thread writes([&] {
      for (uint64_t i = 0; i < 40; ++i)
        if (cache->Write(id, part.data(), i * kPart, kPart, i * kPart, nullptr, nullptr) !=
            static_cast<int64_t>(kPart))
          break;
      writer.Returned();
    });
    EXPECT_TRUE(writer.WaitedBeforeReturning(1)) << "the writer ran ahead of a chunker that took nothing";
    EXPECT_LE(handler->NextPartNumber() - 1, c.parts) << "parts made before the writer waited";
    opened.set_value();
    writes.join();
    tavo::SetSyncPointHandler(nullptr);
    EXPECT_EQ(cache->Close(id), 0);
    cache.reset();
    EXPECT_EQ(handler->Sent().size(), 40u);
    EXPECT_FALSE(handler->Failed());
  }
}

// Parts sent from the copy hold no buffer in flight: the writer keeps the
// whole window of parts in flight on a buffer or two, and still waits once
// the window is full.
TEST(CloudUploadFileHandler, PartsInFlightFromTheCopyHoldNoBuffer) {
  CopyStore copies;
  ASSERT_TRUE(copies.Good());
  WindowWaits writer;
  tavo::SetSyncPointHandler(&writer);
  GatedUpload upload(true);
  ASSERT_GE(upload.id, 0);
  constexpr int kWindow = 32;
  for (int i = 0; i < kWindow; ++i) {
    ASSERT_EQ(upload.Write(i), static_cast<int64_t>(kPart));
    ASSERT_TRUE(upload.WaitTaken(i + 1)) << "part " << i + 1 << " was not taken";
  }
  EXPECT_EQ(writer.waits, 0) << "the writer waited before its window was in flight";
  EXPECT_LE(upload.cache->Pool().GrantedBytes(), 2 * kPart) << "parts in flight kept their buffers";

  int64_t result = 0;
  std::thread next([&] {
    result = upload.Write(kWindow);
    writer.Returned();
  });
  EXPECT_TRUE(writer.WaitedBeforeReturning(1)) << "a full window of parts in flight did not hold the writer";
  upload.gate.release();
  next.join();
  EXPECT_EQ(result, static_cast<int64_t>(kPart));
  tavo::SetSyncPointHandler(nullptr);
  upload.gate.release(2 * kWindow);
  EXPECT_EQ(upload.cache->Close(upload.id), 0);
  upload.cache.reset();
  EXPECT_EQ(upload.handler->Sent().size(), static_cast<size_t>(kWindow + 1));
}

}  // namespace
