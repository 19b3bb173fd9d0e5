// Azure uploads on azurite through the fault proxy, driven through the
// upload registry: the blocks a new file sends and the order it commits
// them in, the blocks an existing blob keeps when a part of it is
// rewritten, uploads that send nothing, a blob written whole (no blocks),
// read-back, another writer's commit while an upload holds the blob's
// blocks, truncation, block ids that run out, Abort cancelling the
// running put blocks, and the faults an upload must survive or report.
// TAVO_WHOLE_PROGRAM_TEST: azurite starts once for all cases.
#include "upload/AZUploadFileHandler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/az/protocol/AzTypes.h"
#include "cloud/http/Digest.h"
#include "common/SyncPoint.h"
#include "tests/support/AzClientTest.h"
#include "tests/support/LogCapture.h"
#include "tests/upload/ShortenedObjectCases.h"
#include "upload/PendingUpload.h"
#include "upload/UpstreamPool.h"
#include "upload/WriteCache.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

constexpr uint64_t kMiB = 1048576;

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The Base64 id of a counter stored in `bytes` bytes, low byte first.
std::string IdOf(uint64_t counter, size_t bytes) {
  std::string raw(bytes, '\0');
  for (size_t i = 0; i < bytes && i < 8; ++i) raw[i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
  return http::Base64Encode(raw);
}

// Counts the parts whose put block has ended and whose buffer went back.
class PutBlocksDone : public SyncPointHandler {
 public:
  PutBlocksDone() { SetSyncPointHandler(this); }
  ~PutBlocksDone() override { SetSyncPointHandler(nullptr); }
  void Reached(std::string_view name) override {
    if (name != "AZUploadFileHandler::PutBlockDone") return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  [[nodiscard]] bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Runs action each time the named sync point is reached.
class AtSyncPoint : public SyncPointHandler {
 public:
  AtSyncPoint(std::string name, std::function<void()> action) : name_(std::move(name)), action_(std::move(action)) {
    SetSyncPointHandler(this);
  }
  ~AtSyncPoint() override { SetSyncPointHandler(nullptr); }
  void Reached(std::string_view name) override {
    if (name == name_) action_();
  }

 private:
  std::string name_;
  std::function<void()> action_;
};

class AZUpload : public AzClientTest {
 protected:
  void SetUp() override {
    AzClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    UpstreamSettings settings;
    settings.cacheBytes = 512ull * kMiB;
    settings.threads = 16;
    cache_ = std::make_unique<WriteCache>(settings);
    proxy_->ClearRequestLog();
  }
  void TearDown() override {
    cache_.reset();
    UnsetEnv("TAVO_UPLOAD_CHUNK_MB");
    AzClientTest::TearDown();
  }

  std::shared_ptr<AZUploadFileHandler> Handler(const std::string& key, bool keepContent = false,
                                               uint64_t initialSize = 0) {
    AZUploadFileHandler::Params params;
    params.client = Client();
    params.uri.scheme = "az";
    params.uri.account = kAzuriteAccount;
    params.uri.bucket = container_;
    params.uri.prefix = "/";
    params.uri.name = key;
    params.keepContent = keepContent;
    params.initialSize = initialSize;
    params.waitInClose = true;  // close reports the outcome
    params.cacheBytes = cache_->Pool().CacheBytes();
    return std::make_shared<AZUploadFileHandler>(params);
  }
  int Register(std::shared_ptr<AZUploadFileHandler> handler) {
    int id = cache_->Register(std::move(handler), CLOUDURI{});
    EXPECT_GE(id, 0);
    return id;
  }
  // Writes data at offset in pieces of `piece` bytes; the file's size is
  // size before the first write. False at the first short write.
  bool WriteAt(int id, const std::string& data, uint64_t offset, uint64_t piece, uint64_t size) {
    for (uint64_t at = 0; at < data.size(); at += piece) {
      uint64_t n = std::min<uint64_t>(piece, data.size() - at);
      if (cache_->Write(id, data.data() + at, offset + at, n, std::max(size, offset + at), nullptr, nullptr) !=
          static_cast<int64_t>(n))
        return false;
    }
    return true;
  }
  int Upload(const std::string& key, const std::string& data, uint64_t piece) {
    int id = Register(Handler(key));
    (void)WriteAt(id, data, 0, piece, 0);
    return cache_->Close(id);
  }

  std::string Body(const std::string& blob) {
    az::GetBlobRequest request;
    request.container = container_;
    request.blob = blob;
    auto got = raw_->GetBlob(request);
    return got.ok() ? got.value().body : "<missing>";
  }
  std::string ETag(const std::string& blob) {
    auto props = raw_->GetBlobProperties(container_, blob);
    return props.ok() ? props.value().etag : "";
  }
  void PutWhole(const std::string& blob, const std::string& data) {
    az::PutBlobRequest request;
    request.container = container_;
    request.blob = blob;
    request.body = std::make_shared<http::StringBody>(data);
    ASSERT_TRUE(raw_->PutBlob(request).ok());
  }
  // A blob of committed blocks: ids[i] holds parts[i].
  void PutBlocks(const std::string& blob, const std::vector<std::string>& ids, const std::vector<std::string>& parts) {
    az::PutBlockListRequest list;
    list.container = container_;
    list.blob = blob;
    for (size_t i = 0; i < ids.size(); ++i) {
      az::PutBlockRequest put;
      put.container = container_;
      put.blob = blob;
      put.blockId = ids[i];
      put.body = std::make_shared<http::StringBody>(parts[i]);
      ASSERT_TRUE(raw_->PutBlock(put).ok()) << i;
      list.blocks.push_back({az::BlockListType::Latest, ids[i]});
    }
    ASSERT_TRUE(raw_->PutBlockList(list).ok());
  }
  std::vector<az::BlockInfo> Committed(const std::string& blob) {
    auto list = raw_->GetBlockList(container_, blob, az::BlockListFilter::Committed);
    return list.ok() ? list.value().committed : std::vector<az::BlockInfo>{};
  }

  nlohmann::json Requests() { return nlohmann::json::parse(proxy_->RequestLog()); }
  int Count(const std::string& method, const std::string& queryPart) {
    int n = 0;
    for (const auto& r : Requests())
      n += r["method"] == method && r["query"].get<std::string>().find(queryPart) != std::string::npos;
    return n;
  }
  // The ids of the put blocks in the order they reached the proxy.
  std::vector<std::string> PutBlockIds() {
    std::vector<std::string> ids;
    for (const auto& r : Requests()) {
      std::string query = r["query"].get<std::string>();
      size_t at = query.find("blockid=");
      if (r["method"] == "PUT" && query.find("comp=block&") != std::string::npos && at != std::string::npos)
        ids.push_back(PercentDecoded(query.substr(at + 8, query.find('&', at) - at - 8)));
    }
    return ids;
  }

  std::unique_ptr<WriteCache> cache_;
};

TEST_F(AZUpload, NewFilesGoUpAsBlocksCommittedInFileOrder) {
  SetEnv("TAVO_UPLOAD_CHUNK_MB", "1");
  struct Case {
    uint64_t size;
    size_t blocks;
  };
  const Case cases[] = {{1, 1}, {3 * kMiB + kMiB / 2, 4}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string key = "new" + std::to_string(n);
    std::string data = Pattern(c.size, 3 + n++);
    proxy_->ClearRequestLog();
    ASSERT_EQ(Upload(key, data, 256 * 1024), 0);
    EXPECT_TRUE(Body(key) == data);
    std::vector<std::string> sent = PutBlockIds();
    std::set<std::string> expected;
    for (size_t i = 0; i < c.blocks; ++i) expected.insert(az::BlockIdFor(i));
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()), expected) << "the first counters, once each";
    EXPECT_EQ(sent.size(), c.blocks);
    // Committed by offset, whatever order the blocks went in.
    std::vector<az::BlockInfo> committed = Committed(key);
    ASSERT_EQ(committed.size(), c.blocks);
    uint64_t total = 0;
    for (size_t i = 0; i < committed.size(); ++i) {
      EXPECT_EQ(committed[i].size, std::min(kMiB, c.size - total)) << i;
      total += committed[i].size;
    }
    EXPECT_EQ(Count("PUT", "comp=blocklist"), 1);
    auto requests = Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back()["query"].get<std::string>().find("comp=blocklist"), std::string::npos)
        << "the commit comes last";
    for (const auto& r : requests) {
      if (r["query"].get<std::string>().find("comp=block&") != std::string::npos) {
        EXPECT_FALSE(r["headers"].value("content-md5", "").empty()) << "plain http sends each block's digest";
      }
    }
  }
}

TEST_F(AZUpload, LargeFileInSmallWritesReadsBackByteExact) {
  std::string data = Pattern(200 * kMiB, 5);
  EXPECT_EQ(Upload("large", data, kMiB), 0);
  EXPECT_TRUE(Body("large") == data);
  EXPECT_EQ(Count("PUT", "comp=block&"), 40) << "5 MiB blocks";
}

// A rewrite inside the second of three blocks reads that block back with a
// ranged Get Blob, sends the one rewritten block and commits it between
// the two kept ones. The blob is committed once, at the end, on the
// condition that it is still the blob those were taken from: a provisional
// list used to make readers of the live blob see the blocks out of order.
TEST_F(AZUpload, AMiddleRewriteSendsOneBlockAndKeepsTheOthers) {
  struct Case {
    std::vector<uint64_t> counters;  // of the blob's three 6-byte ids
    uint64_t firstNew;
  };
  // The zero counter when it is free, else the next free one.
  const Case cases[] = {{{1, 2, 3}, 0}, {{0, 2, 5}, 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstNew);
    std::string key = "kept" + std::to_string(n);
    std::vector<std::string> ids;
    std::vector<std::string> parts;
    std::string old;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(IdOf(c.counters[i], 6));
      parts.push_back(Pattern(100000 + 1000 * i, 20 + n * 3 + i));
      old += parts.back();
    }
    ++n;
    PutBlocks(key, ids, parts);
    const std::string etag = ETag(key);
    proxy_->ClearRequestLog();

    const uint64_t at = 100000 + 500;  // inside the second block
    const std::string patch = "rewritten!";
    int id = Register(Handler(key, true, old.size()));
    ASSERT_TRUE(WriteAt(id, patch, at, patch.size(), old.size()));
    ASSERT_EQ(cache_->Close(id), 0);

    std::string expected = old;
    expected.replace(at, patch.size(), patch);
    EXPECT_TRUE(Body(key) == expected);
    EXPECT_EQ(PutBlockIds(), std::vector<std::string>{IdOf(c.firstNew, 6)});
    EXPECT_EQ(Count("PUT", "comp=blocklist"), 1) << "one commit, at the end";
    std::vector<az::BlockInfo> committed = Committed(key);
    ASSERT_EQ(committed.size(), 3u);
    EXPECT_EQ(committed[0].blockId, ids[0]);
    EXPECT_EQ(committed[1].blockId, IdOf(c.firstNew, 6));
    EXPECT_EQ(committed[2].blockId, ids[2]);
    int ranged = 0;
    for (const auto& r : Requests())
      ranged += r["method"] == "GET" && r["headers"].value("x-ms-range", "") == "bytes=100000-200999";
    EXPECT_EQ(ranged, 1) << "the second block read back, and nothing else";
    for (const auto& r : Requests())
      if (r["method"] == "PUT" && r["query"].get<std::string>().find("comp=blocklist") != std::string::npos) {
        EXPECT_EQ(r["headers"].value("if-match", ""), etag) << "the kept blocks are the blob's while it is unchanged";
      }
  }
}

// Read-back of a kept block comes from the blob as it stands; nothing is
// committed for it.
TEST_F(AZUpload, ReadBackOfAKeptBlockCommitsNothing) {
  std::vector<std::string> parts = {Pattern(4000, 1), Pattern(5000, 2)};
  PutBlocks("readback", {az::BlockIdFor(0), az::BlockIdFor(1)}, parts);
  const std::string etag = ETag("readback");
  proxy_->ClearRequestLog();
  int id = Register(Handler("readback", true, 9000));
  std::string got(3000, '\0');
  bool needFlush = true;
  EXPECT_EQ(cache_->Read(id, got.data(), 4500, got.size(), 9000, &needFlush), 3000);
  EXPECT_FALSE(needFlush);
  EXPECT_TRUE(got == parts[1].substr(500, 3000));
  EXPECT_EQ(cache_->Close(id), 0);
  EXPECT_EQ(Count("PUT", ""), 0) << "neither a block nor a list";
  EXPECT_EQ(ETag("readback"), etag);
}

// A sent block whose buffer another part took is in no committed blob:
// a write into it goes the delta way and a read of it asks for a flush,
// and nothing is committed before the finish.
TEST_F(AZUpload, ASentBlockIsNeitherReopenedNorCommittedEarly) {
  SetEnv("TAVO_UPLOAD_CHUNK_MB", "1");
  PutBlocksDone done;
  std::string data = Pattern(2 * kMiB, 12);
  int id = Register(Handler("early"));
  ASSERT_TRUE(WriteAt(id, data.substr(0, kMiB), 0, kMiB, 0));
  ASSERT_TRUE(done.WaitFor(1)) << "the first block went up";
  ASSERT_TRUE(WriteAt(id, data.substr(kMiB), kMiB, kMiB, kMiB));  // takes the first part's buffer
  ASSERT_TRUE(WriteAt(id, "patched", 100, 7, data.size()));
  std::string got(200, '\0');
  bool needFlush = false;
  EXPECT_EQ(cache_->Read(id, got.data(), 0, got.size(), data.size(), &needFlush), 0);
  EXPECT_TRUE(needFlush);
  EXPECT_EQ(Count("PUT", "comp=blocklist"), 0) << "no list before the finish";
  EXPECT_EQ(Body("early"), "<missing>");
  ASSERT_EQ(cache_->Close(id), 0);
  data.replace(100, 7, "patched");
  EXPECT_TRUE(Body("early") == data);
}

TEST_F(AZUpload, AnUploadThatSendsNothingCommitsOnlyWhenItBeganEmpty) {
  struct Case {
    const char* what;
    bool keepContent;
    std::string after;
    int commits;
  };
  const Case cases[] = {{"opened without truncation", true, "old content", 0},
                        {"opened with O_TRUNC", false, "", 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "unwritten" + std::to_string(n++);
    PutBlocks(key, {az::BlockIdFor(0)}, {"old content"});
    const std::string etag = ETag(key);
    proxy_->ClearRequestLog();
    int id = Register(Handler(key, c.keepContent, c.keepContent ? 11 : 0));
    EXPECT_EQ(cache_->Close(id), 0);
    EXPECT_EQ(Body(key), c.after);
    EXPECT_EQ(Count("PUT", "comp=blocklist"), c.commits);
    EXPECT_EQ(Count("PUT", "comp=block&"), 0);
    if (c.commits == 0) {
      EXPECT_EQ(ETag(key), etag);
    }
  }
}

// A blob written in one Put Blob has no committed blocks: taking "all" of
// them over used to leave an append that committed only the new bytes,
// and a write that went the delta way was never merged.
TEST_F(AZUpload, ABlobWrittenWholeKeepsItsContentThroughWrites) {
  struct Case {
    const char* what;
    uint64_t at;
    uint64_t length;
  };
  const Case cases[] = {{"append", 3000, 2000}, {"middle write", 1000, 500}, {"both ends", 2500, 1000}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "whole" + std::to_string(n);
    std::string old = Pattern(3000, 60 + n);
    std::string patch = Pattern(c.length, 70 + n++);
    PutWhole(key, old);
    int id = Register(Handler(key, true, old.size()));
    EXPECT_TRUE(WriteAt(id, patch, c.at, patch.size(), old.size()));
    ASSERT_EQ(cache_->Close(id), 0);
    std::string expected = old;
    expected.resize(std::max<uint64_t>(old.size(), c.at + c.length));
    expected.replace(c.at, c.length, patch);
    EXPECT_TRUE(Body(key) == expected);
  }
}

// Another client shortens or removes the blob while a writer holds a
// change into its old content: the rebuild takes what the blob still has
// and zeros past its end, and the change lands (the close failed). The
// same where the writer took the old content over in blocks and the other
// client acts first: the write reads its block back from the blob as it
// now is (that read-back used to fail, and the write with it), and the
// close commits over the changed blob.
TEST_F(AZUpload, AWriteIntoContentAnotherClientShortenedStillLands) {
  int n = 0;
  for (bool inBlocks : {false, true}) {
    for (const ShortenedObjectCase& c : ShortenedObjectCases()) {
      SCOPED_TRACE(std::string(c.what) + (inBlocks ? ", in blocks" : ", written whole"));
      const std::string key = "shm" + std::to_string(n++);
      if (inBlocks) {
        std::vector<std::string> parts;
        for (uint64_t at = 0; at < kOldContent.size(); at += 8192) parts.push_back(kOldContent.substr(at, 8192));
        PutBlocks(key, {az::BlockIdFor(0), az::BlockIdFor(1), az::BlockIdFor(2), az::BlockIdFor(3)}, parts);
      } else {
        PutWhole(key, kOldContent);
      }
      int id = Register(Handler(key, true, kOldContent.size()));
      auto write = [&] {
        EXPECT_TRUE(WriteAt(id, kWriterChange, kWriterChangeAt, kWriterChange.size(), kOldContent.size()));
      };
      if (!inBlocks) write();
      if (c.removed)
        ASSERT_TRUE(raw_->DeleteBlob(container_, key).ok());
      else
        PutWhole(key, c.shorter);
      if (inBlocks) write();
      EXPECT_EQ(cache_->Close(id), 0);
      EXPECT_TRUE(Body(key) == AfterTheWriterCloses(c));
    }
  }
}

// Another writer commits a different blob under the key, its ids of the
// same scheme, while a handler holds the old blob's blocks. The handler's
// commit used to name the other writer's blocks by the old ids (a
// scrambled blob), and a write that read a kept block back failed ("the
// blob changed since the upload began"). Its writes now overlay the other
// writer's content, zeros past its end, also where the other's commit
// dropped the blocks the handler had sent: the handler stages them again
// from its part buffers, and only the bytes it wrote go over the other's.
// (It used to fail there, or commit its block whole, with the old bytes
// around its write over the other's: two processes writing pages of one
// database in turn lost pages.) Where the other writer grew the blob, its
// bytes past the blob the handler took over stay: an append at the other's
// end (a sqlite WAL frame after the other process's frame) used to be
// committed right after the taken-over blocks, over the other's bytes, and
// every later append of the file then landed one frame short of its
// offset; a write into a kept block used to cut the blob back to the old
// length. An append past a hole after the unchanged blob (its writer knows
// the file longer than the blob) keeps its offset, with zeros in the hole.
TEST_F(AZUpload, AWriteOverlaysWhatAnotherWriterCommittedMeanwhile) {
  struct Case {
    const char* what;
    uint64_t at;             // of the handler's write
    bool afterItsBlockWent;  // the other commits once the handler's block went up
    uint64_t otherSize;      // of the blob the other commits (the old one has 300,000 bytes); 0: none
    uint64_t fileSize;       // as the handler's writer knows it
  };
  const Case cases[] = {
      {"an append", 300000, false, 240000, 300000},
      {"a write into a kept block, which reads it back", 150000, false, 240000, 300000},
      {"an append whose block the other's commit dropped", 300000, true, 240000, 300000},
      {"a write into a kept block, whose block the other's commit dropped", 150000, true, 240000, 300000},
      {"an append at the end of the other's longer blob", 310000, false, 310000, 310000},
      {"a write into a kept block of a blob the other made longer", 150000, false, 310000, 300000},
      {"an append past a hole after the unchanged blob", 310000, false, 0, 310000},
  };
  const std::string patch = "overlaid";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = "changed" + std::to_string(n);
    const std::string old = Pattern(300000, 40 + n);
    PutBlocks(key, {az::BlockIdFor(0), az::BlockIdFor(1), az::BlockIdFor(2)},
              {old.substr(0, 100000), old.substr(100000, 100000), old.substr(200000)});
    // In four blocks of other sizes.
    const std::string other = Pattern(c.otherSize, 50 + n++);
    auto commitOther = [&] {
      if (other.empty()) return;
      PutBlocks(key, {az::BlockIdFor(0), az::BlockIdFor(1), az::BlockIdFor(2), az::BlockIdFor(3)},
                {other.substr(0, 60000), other.substr(60000, 60000), other.substr(120000, 60000),
                 other.substr(180000)});
    };
    int id = Register(Handler(key, true, old.size()));
    bool once = false;
    AtSyncPoint hook("AZUploadFileHandler::PutBlockDone", [&] {
      if (c.afterItsBlockWent && !once) commitOther();
      once = true;
    });
    if (!c.afterItsBlockWent) commitOther();
    EXPECT_TRUE(WriteAt(id, patch, c.at, patch.size(), c.fileSize));
    EXPECT_EQ(cache_->Close(id), 0);
    std::string expected = other.empty() ? old : other;
    expected.resize(std::max({old.size(), other.size(), c.at + patch.size()}), '\0');
    expected.replace(c.at, patch.size(), patch);
    EXPECT_TRUE(Body(key) == expected);
  }
}

// A blob whose ETag changes again at every round of the commit over it
// (another client sets its metadata, which keeps the staged blocks): after
// a few rounds the upload fails, says why, and the blob keeps its content.
TEST_F(AZUpload, ACommitOverABlobThatKeepsChangingGivesUp) {
  const std::string old = Pattern(10000, 1);
  PutBlocks("restless", {az::BlockIdFor(0), az::BlockIdFor(1)}, {old.substr(0, 5000), old.substr(5000)});
  int id = Register(Handler("restless", true, old.size()));
  int rounds = 0;
  auto touch = [&] {
    ASSERT_TRUE(raw_->SetBlobMetadata(container_, "restless", {{"round", std::to_string(rounds)}}).ok());
  };
  touch();
  AtSyncPoint hook("AZUploadFileHandler::CommitOverCurrentBlob", [&] {
    ++rounds;
    touch();
  });
  LogCapture log;
  ASSERT_TRUE(WriteAt(id, "tail", old.size(), 4, old.size()));
  errno = 0;
  EXPECT_EQ(cache_->Close(id), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_GE(rounds, 2);
  EXPECT_TRUE(log.Contains("kept changing"));
  EXPECT_TRUE(Body("restless") == old);
}

// A commit over taken-over blocks whose reply is cut off after the
// service applied it: the retry, conditional on the blob the blocks came
// from, is refused, and the handler finds its own commit there (its blocks
// no longer staged, the committed list its own) rather than failing.
TEST_F(AZUpload, ACommitWhoseReplyWasCutOffIsFoundLanded) {
  const std::string old = Pattern(200000, 7);
  PutBlocks("landed", {az::BlockIdFor(0), az::BlockIdFor(1)}, {old.substr(0, 100000), old.substr(100000)});
  proxy_->Inject(R"({"kind":"lost_reply","method":"PUT","query":"comp=blocklist","count":1})");
  int id = Register(Handler("landed", true, old.size()));
  ASSERT_TRUE(WriteAt(id, "tail", old.size(), 4, old.size()));
  EXPECT_EQ(cache_->Close(id), 0);
  EXPECT_TRUE(Body("landed") == old + "tail");
  EXPECT_EQ(Count("PUT", "comp=block&"), 1) << "nothing staged again";
  EXPECT_EQ(Count("PUT", "comp=blocklist"), 2) << "the cut-off commit and the transport's refused resend";
}

TEST_F(AZUpload, TruncationRebuildsTheBlob) {
  std::string old = Pattern(300000, 9);
  PutBlocks("cut", {az::BlockIdFor(0), az::BlockIdFor(1), az::BlockIdFor(2)},
            {old.substr(0, 100000), old.substr(100000, 100000), old.substr(200000)});
  int id = Register(Handler("cut", true, old.size()));
  ASSERT_TRUE(cache_->Truncate(id, 150000));
  EXPECT_EQ(cache_->Close(id), 0);
  EXPECT_TRUE(Body("cut") == old.substr(0, 150000));
}

// More blocks than ids of the blob's length: once the 256 one-byte ids are
// in use the upload is aborted, and the blob stays as it was.
TEST_F(AZUpload, OneByteIdsRunOutAndTheUploadAborts) {
  SetEnv("TAVO_UPLOAD_CHUNK_MB", "1");
  std::vector<std::string> ids;
  std::vector<std::string> parts;
  for (int i = 0; i < 250; ++i) {
    ids.push_back(IdOf(i, 1));
    parts.push_back(std::string(1, static_cast<char>('a' + i % 26)));
  }
  PutBlocks("ids", ids, parts);
  const std::string etag = ETag("ids");
  LogCapture log;
  int id = Register(Handler("ids", true, 250));
  (void)WriteAt(id, Pattern(7 * kMiB, 4), 250, kMiB, 250);
  errno = 0;
  EXPECT_EQ(cache_->Close(id), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(log.Contains("Failed to find available eTag"));
  EXPECT_LE(Count("PUT", "comp=block&"), 6) << "ids 250 to 255, then none";
  EXPECT_EQ(Count("PUT", "comp=blocklist"), 0);
  EXPECT_EQ(ETag("ids"), etag);
}

// Abort cancels the put blocks on the wire: they end without a retry
// (the proxy holds each one far longer than the transfer's stall limit,
// after which an uncancelled one is sent again), and none adds a second
// failure to the log.
TEST_F(AZUpload, AbortCancelsRunningPutBlocks) {
  SetEnv("TAVO_UPLOAD_CHUNK_MB", "1");
  proxy_->Inject(R"({"kind":"delay","seconds":30,"method":"PUT","query":"comp=block&","count":-1})");
  LogCapture log;
  PutBlocksDone done;
  auto handler = Handler("aborted");
  int id = Register(handler);
  ASSERT_TRUE(WriteAt(id, Pattern(3 * kMiB, 8), 0, kMiB, 0));
  for (int i = 0; i < 2000 && Count("PUT", "comp=block&") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Count("PUT", "comp=block&"), 3) << "every part is on the wire";
  handler->Abort();
  errno = 0;
  EXPECT_EQ(cache_->Close(id), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_TRUE(done.WaitFor(3));
  EXPECT_EQ(Count("PUT", "comp=block&"), 3) << "no put block was sent again";
  EXPECT_EQ(Count("PUT", "comp=blocklist"), 0);
  EXPECT_FALSE(log.Contains("UploadChunk:"));
  EXPECT_EQ(Body("aborted"), "<missing>");
}

TEST_F(AZUpload, TransientFaultsLeaveByteExactBlobs) {
  struct Case {
    const char* what;
    const char* fault;
  };
  const Case cases[] = {
      {"503 burst on Put Block", R"({"kind":"status","status":503,"method":"PUT","query":"comp=block&","count":3})"},
      {"reset on Put Block", R"({"kind":"reset","method":"PUT","query":"comp=block&","count":2})"},
      {"stall on Put Block",
       R"({"kind":"stall","before_reply":true,"seconds":1,"method":"PUT","query":"comp=block&","count":1})"},
      {"503 burst on Put Block List",
       R"({"kind":"status","status":503,"method":"PUT","query":"comp=blocklist","count":3})"},
      {"reset on Put Block List", R"({"kind":"reset","method":"PUT","query":"comp=blocklist","count":1})"},
      {"stall on Put Block List",
       R"({"kind":"stall","before_reply":true,"seconds":1,"method":"PUT","query":"comp=blocklist","count":1})"},
      {"stall after Put Block List committed",
       R"({"kind":"stall","seconds":1,"method":"PUT","query":"comp=blocklist","count":1})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "fault" + std::to_string(n);
    std::string data = Pattern(2 * 5 * kMiB + 17, 11 + n++);
    proxy_->Clear();
    proxy_->Inject(c.fault);
    EXPECT_EQ(Upload(key, data, kMiB), 0);
    EXPECT_GE(nlohmann::json::parse(proxy_->Stats())["faults"].get<int>(), 1) << "the fault fired";
    EXPECT_TRUE(Body(key) == data);
  }
}

TEST_F(AZUpload, PersistentFailuresAbortAndTheOldBlobStays) {
  struct Case {
    const char* what;
    const char* fault;
  };
  const Case cases[] = {
      {"500 on every Put Block", R"({"kind":"status","status":500,"method":"PUT","query":"comp=block&","count":-1})"},
      {"500 on every Put Block List",
       R"({"kind":"status","status":500,"method":"PUT","query":"comp=blocklist","count":-1})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string key = "failing" + std::to_string(n++);
    PutWhole(key, "old content");
    proxy_->Clear();
    proxy_->Inject(c.fault);
    errno = 0;
    EXPECT_EQ(Upload(key, Pattern(5 * kMiB + 1, 31), kMiB), -1);
    EXPECT_EQ(errno, EIO);
    proxy_->Clear();
    EXPECT_EQ(Body(key), "old content");
  }
}

// A writer that dies mid-upload leaves the old content: its blocks were
// never committed.
TEST_F(AZUpload, WriterKilledMidUploadLeavesTheOldContent) {
  PutWhole("killed", "old content");
  proxy_->ClearRequestLog();
  std::string data = Pattern(64 * kMiB, 23);
  TempDir copies;  // the killed writer's copy stays out of the user's cache home
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetPendingUploadFolderForTesting(copies.path() + "/");
    // The parent's pools and the client's threads do not run here: a
    // manager and a client of the child's own.
    AZClientManager::ForgetAfterFork();
    WriteCache cache(cache_->Pool().Settings());
    AZUploadFileHandler::Params params;
    params.client = Client();
    params.uri = {};
    params.uri.scheme = "az";
    params.uri.account = kAzuriteAccount;
    params.uri.bucket = container_;
    params.uri.prefix = "/";
    params.uri.name = "killed";
    params.waitInClose = true;
    int id = cache.Register(std::make_shared<AZUploadFileHandler>(params), CLOUDURI{});
    for (uint64_t at = 0; at < data.size(); at += kMiB) {
      (void)cache.Write(id, data.data() + at, at, kMiB, at, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)cache.Close(id);
    _exit(0);
  }
  for (int i = 0; i < 2000 && Count("PUT", "comp=block&") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(Count("PUT", "comp=block&"), 1) << "the child was sending blocks";
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "killed before it finished";
  EXPECT_EQ(Body("killed"), "old content");
}

}  // namespace
}  // namespace tavo::test
