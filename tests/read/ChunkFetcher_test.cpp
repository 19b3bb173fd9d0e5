// The fetcher's decisions against a scripted fake client whose attempts
// stream an object's bytes into the chunk through the chunk's own sink:
// ranges, retries, cancelling and the size check.
#include "read/ChunkFetcher.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "read/RingChunk.h"
#include "tests/read/LogLines.h"
#include "tests/support/RecordingRetryHooks.h"

using QKDOWNSTREAM::ChunkRange;
using QKDOWNSTREAM::RangedReply;

namespace {

// What one attempt does to the chunk and which reply it gives. The steps marked retryable set that
// flag in the reply; the two cancelling steps reply as stopped, and the last two claim success
// with a length that does not fit the range.
enum class Step {
  Ok,
  ResetMidBody,     // half the body, then a reset connection (retryable)
  Unavailable,      // 503 (retryable)
  InternalError,    // 500 (retryable)
  Forbidden,        // 403
  NotFound,         // 404
  CancelChunk,      // a reader drops the chunk during the body
  StoppedButWanted, // the continue test stopped the transfer, the chunk is usable again
  Longer,           // the object was replaced by a longer one
  Shorter,
};

// A client for one object: each attempt follows the script (its last step
// repeats) and counts itself.
class FakeClient {
 public:
  FakeClient(std::string object, std::vector<Step> script) : object_(std::move(object)), script_(std::move(script)) {}

  RangedReply Attempt(RingChunk& chunk, const ChunkRange& range) {
    // The index is capped at the last step: with {ResetMidBody, Ok}, attempt 0 resets and every
    // later one succeeds. The script must not be empty, since there would be no step to read.
    Step step = script_[std::min(attempts_, script_.size() - 1)];
    ++attempts_;
    ranges_.push_back(range);
    // Each attempt takes a new sink from the chunk, so a retry after a broken body depends on the
    // chunk accepting the bytes from the start again.
    auto sink = chunk.CreateResponseSink();
    std::string body = object_.substr(range.first, range.Length());
    // A false result means that the sink refused the bytes, which the steps that check it turn
    // into a stopped reply.
    auto write = [&](const std::string& bytes) { return sink->Write(bytes.data(), bytes.size()); };
    switch (step) {
      case Step::Ok:
        if (!write(body)) return Stopped();
        return Success(body.size());
      case Step::ResetMidBody:
        (void)write(body.substr(0, body.size() / 2));
        return Failure(true, "transport: connection reset");
      case Step::Unavailable:
        return Failure(true, "503 ServiceUnavailable");
      case Step::InternalError:
        return Failure(true, "500 InternalError");
      case Step::Forbidden:
        return Failure(false, "403 AccessDenied");
      case Step::NotFound:
        return Failure(false, "404 NoSuchKey");
      case Step::CancelChunk:
        (void)write(body.substr(0, 1));
        // The cancel falls between two writes, so the fetch is already under way with one byte
        // delivered, and the second write is where the sink can refuse.
        chunk.Cancel();
        if (!write(body.substr(1))) return Stopped();
        return Success(body.size());
      case Step::StoppedButWanted:
        return Stopped();
      case Step::Longer:
        (void)write(body);
        // The chunk receives exactly the bytes it asked for and only the reported length is off by
        // one, so the fetcher has to compare that length and not just count what was stored.
        return Success(body.size() + 1);
      case Step::Shorter:
        (void)write(body.substr(1));
        // Here the body and the reported length agree with each other, both one byte short of the
        // range.
        return Success(body.size() - 1);
    }
    return {};
  }
  size_t attempts() const { return attempts_; }
  const std::vector<ChunkRange>& ranges() const { return ranges_; }

 private:
  static RangedReply Success(uint64_t contentLength) {
    RangedReply r;
    r.ok = true;
    r.contentLength = contentLength;
    return r;
  }
  static RangedReply Failure(bool retryable, const char* message) {
    RangedReply r;
    r.retryable = retryable;
    r.message = message;
    return r;
  }
  static RangedReply Stopped() {
    // Not marked retryable, so a second attempt after this reply has to come from the cancelled
    // flag together with the state of the chunk.
    RangedReply r = Failure(false, "cancelled by the continue callback");
    r.cancelled = true;
    return r;
  }

  std::string object_;
  std::vector<Step> script_;
  size_t attempts_ = 0;
  std::vector<ChunkRange> ranges_;
};

// The letters repeat every 26 bytes, so a chunk filled from a wrong offset shows up in a
// comparison unless the shift is a multiple of 26. Byte 1000, for example, is 'm', as 1000 % 26 is
// 12.
std::string Object(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class ChunkFetcherTest : public testing::Test {
 protected:
  std::shared_ptr<RingChunk> NewChunk(uint64_t offset, uint64_t length) {
    // The chunk gets the handler that is current at this moment, so a test that wants a fresh one
    // must replace handler_ before calling this. The 42 is the chunk number that the cancel test
    // looks for in the log.
    return std::make_shared<RingChunk>(42, offset, length, handler_, Chunk::kS3, 1048576, "S3Chunk");
  }
  // Fetches the chunk of an object of the given bytes with the client.
  void Fetch(const std::shared_ptr<RingChunk>& chunk, const std::string& object, FakeClient* client,
             bool extendedRetry = false) {
    QKDOWNSTREAM::RangedFetch fetch;
    fetch.fetcher = "QKDOWNSTREAM::fetchChunk";
    fetch.request = "GetObject";
    fetch.cloud = "S3";
    fetch.object = "bucket/key";
    fetch.objectSize = object.size();
    fetch.extendedRetry = extendedRetry;
    fetch.policyName = "fetchChunk<S3Client>::GetObject";
    // The limit behind the expected counts: a persistent 500 uses all 32 attempts, and a
    // persistent 404 with extendedRetry uses twice as many, 64.
    fetch.attempts = 32;
    fetch.hooks = &noSleep_;
    // With a null client the attempt function stays unset, which is how a test presents an
    // unavailable client. The lambda holds references to locals and parameters, so it must not be
    // called after this method returns.
    if (client) fetch.attempt = [&](const ChunkRange& range) { return client->Attempt(*chunk, range); };
    // Cleared first, so that an EIO or EACCES seen by a test comes from this fetch and not from an
    // earlier call.
    errno = 0;
    QKDOWNSTREAM::FetchRangedChunk(chunk, fetch);
  }
  std::string Contents(RingChunk& chunk) {
    // Sized by what the chunk says it has, so comparing the result with the expected text checks
    // the length as well as the bytes.
    std::string out(chunk.GetAvailableBytes(), '\0');
    EXPECT_EQ(chunk.pread(out.data(), 0, out.size()), int64_t(out.size()));
    return out;
  }

  std::shared_ptr<QKStreamErrorHandler> handler_ = std::make_shared<QKStreamErrorHandler>();
  tavo::test::NoSleepRetryHooks noSleep_;
};

}  // namespace

TEST_F(ChunkFetcherTest, ChunksHoldTheirBytesOfTheObject) {
  const std::string object = Object(3000);
  // The range's last byte is inclusive. Offset 2500 with length 1000 would reach 3500, is clipped
  // to the object's 3000 bytes and so ends at 2999, which leaves 500 bytes.
  struct Case {
    uint64_t offset, length;
    uint64_t first, last;
  } cases[] = {
      {0, 1000, 0, 999},          // the start
      {1000, 1000, 1000, 1999},   // the middle
      {2999, 1000, 2999, 2999},   // the last byte
      {2500, 1000, 2500, 2999},   // reaching past the end: clipped
  };
  for (const Case& c : cases) {
    auto chunk = NewChunk(c.offset, c.length);
    FakeClient client(object, {Step::Ok});
    Fetch(chunk, object, &client);
    // An assertion that ends the test, because the next lines read ranges()[0], which does not
    // exist if no attempt was made.
    ASSERT_EQ(client.attempts(), 1u);
    EXPECT_EQ(client.ranges()[0].first, c.first);
    EXPECT_EQ(client.ranges()[0].last, c.last);
    EXPECT_TRUE(chunk->IsComplete()) << c.offset;
    EXPECT_TRUE(chunk->IsStarted());
    EXPECT_EQ(Contents(*chunk), object.substr(c.first, c.last - c.first + 1)) << c.offset;
  }
}

// The last byte was computed as min(offset + length, size) - 1, which
// underflowed into "bytes=N-18446744073709551615" at or past the end.
TEST_F(ChunkFetcherTest, ChunkAtOrPastTheEndCompletesEmptyWithoutARequest) {
  struct Case {
    uint64_t objectSize, offset;
  } cases[] = {{0, 0}, {3000, 3000}, {3000, 8000}};
  for (const Case& c : cases) {
    auto chunk = NewChunk(c.offset, 1000);
    std::string object = Object(c.objectSize);
    FakeClient client(object, {Step::Ok});
    Fetch(chunk, object, &client);
    // The script would answer Ok, so only the count shows that no request was made. The chunk must
    // still end up complete and usable, so that a read past the end finds no bytes instead of an
    // error.
    EXPECT_EQ(client.attempts(), 0u) << c.offset;
    EXPECT_TRUE(chunk->IsComplete());
    EXPECT_TRUE(chunk->IsUsable());
    EXPECT_EQ(chunk->GetAvailableBytes(), 0u);
  }
}

TEST_F(ChunkFetcherTest, RetriesAndFailures) {
  const std::string object = Object(5000);
  // The attempts column counts the first try too: five 503s followed by a success make 6. The two
  // 404 cases with extendedRetry differ from the plain one only in that flag and the script.
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool extendedRetry;
    size_t attempts;
    bool complete;
  } cases[] = {
      {"a reset mid-body starts the chunk afresh", {Step::ResetMidBody, Step::Ok}, false, 2, true},
      {"five 503s", {Step::Unavailable, Step::Unavailable, Step::Unavailable, Step::Unavailable, Step::Unavailable, Step::Ok},
       false, 6, true},
      {"403 fails at once", {Step::Forbidden}, false, 1, false},
      {"404 fails at once", {Step::NotFound}, false, 1, false},
      {"404 retried while the object is being created", {Step::NotFound, Step::NotFound, Step::Ok}, true, 3, true},
      {"404 for good while it is being created", {Step::NotFound}, true, 64, false},
      {"a persistent 500", {Step::InternalError}, false, 32, false},
      {"stopped while the chunk is wanted again", {Step::StoppedButWanted, Step::Ok}, false, 2, true},
  };
  for (const Case& c : cases) {
    // A new handler for each case, since the failing ones leave their error in it and a later case
    // would otherwise start with that error already set.
    handler_ = std::make_shared<QKStreamErrorHandler>();
    auto chunk = NewChunk(1000, 3000);
    FakeClient client(object, c.script);
    Fetch(chunk, object, &client, c.extendedRetry);
    EXPECT_EQ(client.attempts(), c.attempts) << c.name;
    EXPECT_EQ(chunk->IsComplete(), c.complete) << c.name;
    if (c.complete) {
      EXPECT_TRUE(chunk->IsUsable()) << c.name;
      // After the mid-body reset, 1500 of the 3000 bytes had already been written. The full
      // comparison fails if the retry appended to them instead of starting over.
      EXPECT_EQ(Contents(*chunk), object.substr(1000, 3000)) << c.name;
    } else {
      EXPECT_TRUE(handler_->HasError()) << c.name;
      EXPECT_EQ(errno, EIO) << c.name;
    }
  }
}

TEST_F(ChunkFetcherTest, FailureWakesBlockedReadersAtOnce) {
  const std::string object = Object(5000);
  auto chunk = NewChunk(0, 4000);
  int64_t result = 0;
  std::thread reader([&] {
    // The reader wants all 4000 bytes, but the reset attempt delivers at most 2000 and the 403
    // ends the fetch. So the read cannot be satisfied, whether the thread gets to it before,
    // during or after the fetch.
    std::string buf(4000, '\0');
    result = chunk->BlockingRead(buf.data(), 0, 4000);
  });
  FakeClient client(object, {Step::ResetMidBody, Step::Forbidden});
  Fetch(chunk, object, &client);
  // Joined before result is read, as the other thread writes it without a lock. If the failure did
  // not wake the reader, the test would hang here.
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(client.attempts(), 2u);
}

// A size mismatch failed the chunk and then marked it complete anyway, so
// caches kept the wrong bytes as a complete chunk.
TEST_F(ChunkFetcherTest, ReplyOfAnotherSizeFailsTheChunkAndLeavesItIncomplete) {
  const std::string object = Object(5000);
  for (Step step : {Step::Longer, Step::Shorter}) {
    handler_ = std::make_shared<QKStreamErrorHandler>();
    auto chunk = NewChunk(4000, 2000);  // clipped: 1000 bytes expected
    FakeClient client(object, {step});
    LogLines log;
    Fetch(chunk, object, &client);
    // A wrong size is final: the step would repeat on a retry, so a single attempt shows that none
    // was made.
    EXPECT_EQ(client.attempts(), 1u);
    EXPECT_FALSE(chunk->IsComplete());
    EXPECT_TRUE(handler_->HasError());
    EXPECT_EQ(errno, EIO);
    // One more or one less than the 1000 bytes left between offset 4000 and the object's end at
    // 5000.
    std::string sizes = step == Step::Longer ? "1001" : "999";
    EXPECT_EQ(log.Count("Aborting chunk fetching because expected size 1000 missmatches sdk returned size " + sizes +
                        " assumed filesize:5000 offset:4000"),
              1);
  }
}

TEST_F(ChunkFetcherTest, ChunkCancelledBeforeOrDuringItsFetchCarriesNoError) {
  const std::string object = Object(5000);
  {
    LogLines log;
    auto chunk = NewChunk(0, 1000);
    // Cancelled before the fetch begins, so the fetcher has to notice it without sending a first
    // request.
    chunk->Cancel();
    FakeClient client(object, {Step::Ok});
    Fetch(chunk, object, &client);
    EXPECT_EQ(client.attempts(), 0u);
    EXPECT_EQ(log.Count("bucket/key - Cancelling chunk 42"), 1);
  }
  {
    LogLines log;
    auto chunk = NewChunk(0, 1000);
    FakeClient client(object, {Step::CancelChunk});
    Fetch(chunk, object, &client);
    EXPECT_EQ(client.attempts(), 1u);  // nothing more is sent
    EXPECT_EQ(log.Count("No need to continue fetching chunk 42 (). Application requests were completed."), 1);
  }
  // Both chunks share the fixture's handler, which this test never replaces, so one check at the
  // end covers both cancellations.
  EXPECT_FALSE(handler_->HasError());
}

TEST_F(ChunkFetcherTest, UnavailableClientFailsWithEacces) {
  const std::string object = Object(100);
  auto chunk = NewChunk(0, 100);
  LogLines log;
  Fetch(chunk, object, nullptr);
  // EACCES sets a missing client apart from a failed request or a wrong size, which leave EIO.
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(handler_->HasError());
  EXPECT_FALSE(chunk->IsComplete());
  EXPECT_EQ(log.Count("[fetchChunk] S3 client unavailable"), 1);
}

TEST(TrimPrettyFunctionName, FindsTheQualifiedName) {
  // The return type, parameters and template arguments are cut off and the scope is kept. When the
  // name does not occur at all, as in the last case, the whole text comes back unchanged.
  struct Case {
    const char* pretty;
    const char* name;
    const char* expected;
  } cases[] = {
      {"void QKDOWNSTREAM::fetchChunk(std::shared_ptr<Chunk>, const RemoteObjectInfo&, const std::shared_ptr<_Tp>&) "
       "[with T = S3Client]",
       "fetchChunk", "QKDOWNSTREAM::fetchChunk"},
      {"void QKDOWNSTREAM::fetchChunk<S3Client>(int)", "fetchChunk", "QKDOWNSTREAM::fetchChunk"},
      // Not a whole identifier, or a scope of a longer name: the next one counts.
      {"void ns::prefetchChunkNow() ns::fetchChunk::inner x::fetchChunk()", "fetchChunk", "x::fetchChunk"},
      {"void other()", "fetchChunk", "void other()"},
  };
  for (const Case& c : cases) {
    // The result is a begin and end pair, not a string, so it is turned into one for the
    // comparison.
    auto [begin, end] = QKDOWNSTREAM::TrimPrettyFunctionName(c.pretty, c.name);
    EXPECT_EQ(std::string(begin, end), c.expected) << c.pretty;
  }
}
