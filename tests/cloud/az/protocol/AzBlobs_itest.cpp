// Every Blob operation on azurite, with Shared Key and with an account SAS.
// TAVO_WHOLE_PROGRAM_TEST: azurite starts once for all cases.
#include <unistd.h>

#include <set>

#include "common/CloudLog.h"
#include "tests/cloud/az/protocol/AzTestFixture.h"

namespace tavo::test {
namespace {

using namespace tavo::az;

// Registration has to come before RUN_ALL_TESTS, which a namespace-scope initialiser ensures
// without a main of its own in this file.
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

// Adds nothing to AzTest. It gives these tests a suite name of their own, to which the macro below
// ties the credentials; each TEST_P then runs once for each kind.
class AzBlobs : public AzTest {};
TAVO_AZ_CREDENTIALS(AzBlobs);

TEST_P(AzBlobs, ContainerLifecycleAndPagedContainerListing) {
  const std::string other = ContainerName();
  ASSERT_TRUE(client_->CreateContainer(other, {{"TavoPosix", "enforce"}}).ok());
  auto props = client_->GetContainerProperties(other);
  ASSERT_TRUE(props.ok()) << props.error().Describe();
  EXPECT_TRUE(props.value().exists);
  EXPECT_EQ(props.value().metadata, (Metadata{{"TavoPosix", "enforce"}}));

  std::set<std::string> seen;
  std::string marker;
  int pages = 0;
  // The empty marker asks for the first page, and each nextMarker asks for the page after it. The
  // bound of 100 pages ends the loop even if the markers never run out.
  do {
    auto page = client_->ListContainers(marker);
    ASSERT_TRUE(page.ok()) << page.error().Describe();
    for (const auto& c : page.value().containers) seen.insert(c.name);
    marker = page.value().nextMarker;
  } while (!marker.empty() && ++pages < 100);
  // The server is shared, so containers of other tests may be listed too. The check asks for these
  // two names and not for an exact set.
  EXPECT_TRUE(seen.count(container_) && seen.count(other));

  auto again = client_->CreateContainer(other);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "ContainerAlreadyExists");
  ASSERT_TRUE(client_->DeleteContainer(other).ok());
  // GetContainerProperties turns the missing container into a successful answer with exists false.
  // ListBlobs on the same container, further down, reports it as an error, and callers have to
  // handle both forms.
  props = client_->GetContainerProperties(other);
  ASSERT_TRUE(props.ok()) << "a missing container is an answer, not an error";
  EXPECT_FALSE(props.value().exists);

  ListBlobsRequest list;
  list.container = other;
  auto missing = client_->ListBlobs(list);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().httpStatus, 404);
  EXPECT_EQ(missing.error().code, "ContainerNotFound");
}

// Names that break naive encoding or signing go through every operation.
TEST_P(AzBlobs, AwkwardNamesThroughEveryOperation) {
  // Each name upsets a different step. A plus can be read as a space, "100%" breaks if decoded
  // twice, "#" and "?" would end the path of a URL, a doubled slash may get merged, and "&amp"
  // must come through the XML of a listing unchanged.
  const std::string names[] = {"with space", "a+b", "100%", "hash#tag", "what?x=1", "dir//double",
                               "h\xC3\xA9llo/w\xC3\xB6rld", ".\xF3\xBB\xBE\x80/S/attr", "semi;colon&amp"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The content includes the name, so a request that landed on another blob of this list would
    // show in the bytes and not pass unnoticed.
    const std::string data = "data of " + name;
    PutBlobRequest put;
    put.container = container_;
    put.blob = name;
    put.body = std::make_shared<http::StringBody>(data);
    put.contentType = "text/plain";
    put.metadata = {{"TavoOwner", "1000"}, {"tavomode", "644"}};
    auto made = client_->PutBlob(put);
    ASSERT_TRUE(made.ok()) << made.error().Describe();

    auto props = client_->GetBlobProperties(container_, name);
    ASSERT_TRUE(props.ok()) << props.error().Describe();
    EXPECT_EQ(props.value().size, data.size());
    EXPECT_EQ(props.value().etag, made.value().etag);
    EXPECT_EQ(props.value().blobType, "BlockBlob");
    EXPECT_EQ(props.value().contentType, "text/plain");
    EXPECT_EQ(props.value().metadata, put.metadata) << "metadata names keep their case";

    GetBlobRequest get;
    get.container = container_;
    get.blob = name;
    // "data of " puts "of" at offsets 5 and 6 for every name, so the range is known whatever
    // follows. For "a+b" the body is 2 bytes while the reported size must be 11.
    get.offset = 5;
    get.length = 2;
    auto part = client_->GetBlob(get);
    ASSERT_TRUE(part.ok()) << part.error().Describe();
    EXPECT_EQ(part.value().body, data.substr(5, 2));
    EXPECT_EQ(part.value().properties.size, data.size()) << "the whole blob's size, from Content-Range";

    // Set Blob Metadata replaces the whole set: the two pairs sent with the put must be gone,
    // which is why the comparison is with one pair exactly.
    ASSERT_TRUE(client_->SetBlobMetadata(container_, name, {{"Only", "this"}}).ok());
    EXPECT_EQ(client_->GetBlobProperties(container_, name).value().metadata, (Metadata{{"Only", "this"}}));

    ListBlobsRequest list;
    list.container = container_;
    // The full name serves as the prefix. Names come in sorted order and a name sorts ahead of any
    // longer one that starts with it, so blobs[0] is the blob meant.
    list.prefix = name;
    list.includeMetadata = true;
    auto listed = client_->ListBlobs(list);
    ASSERT_TRUE(listed.ok()) << listed.error().Describe();
    ASSERT_FALSE(listed.value().blobs.empty());
    EXPECT_EQ(listed.value().blobs[0].name, name);
    EXPECT_EQ(listed.value().blobs[0].metadata, (Metadata{{"Only", "this"}}));

    // The fields are filled by position, destination first: container and blob to write, then
    // container and blob to read. Swapping the pairs would ask for a copy from a blob that does
    // not exist yet.
    CopyBlobRequest copy{container_, name + "-copy", container_, name};
    auto started = client_->CopyBlob(copy);
    ASSERT_TRUE(started.ok()) << started.error().Describe();
    // A copy may still be pending when the service accepts it. WaitForCopy takes the start's
    // answer and has to finish before the bytes are read.
    auto finished = client_->WaitForCopy(container_, name + "-copy", started.value());
    ASSERT_TRUE(finished.ok()) << finished.error().Describe();
    EXPECT_EQ(Get(name + "-copy"), data);

    // Deleted twice on purpose: the first answer has existed true, the second is still ok but has
    // existed false. A caller can thus repeat a delete without treating the second as a failure.
    auto gone = client_->DeleteBlob(container_, name);
    ASSERT_TRUE(gone.ok()) << gone.error().Describe();
    EXPECT_TRUE(gone.value().existed);
    gone = client_->DeleteBlob(container_, name);
    ASSERT_TRUE(gone.ok()) << "a missing blob is kept apart from failures";
    EXPECT_FALSE(gone.value().existed);
  }
}

TEST_P(AzBlobs, ListingPagesOfOneWithDelimiterMetadataAndUncommittedBlobs) {
  Put("a/1", "1");
  Put("a/2", "22");
  Put("b", "333", {{"Key", "value"}});
  Put("c/x", "4");
  // A block without a commit makes a blob that has no content yet. It is listed because
  // includeUncommitted is set below.
  ASSERT_TRUE(client_->PutBlock(Block("u", 0, "uncommitted")).ok());

  ListBlobsRequest list;
  list.container = container_;
  list.delimiter = "/";
  // Blobs and folded prefixes both count towards the page's limit. The entries are a/, b, c/ and
  // u, so at least four pages are needed, and "a/" must come once although two blobs lie below it.
  list.maxResults = 1;
  list.includeMetadata = true;
  list.includeUncommitted = true;
  std::vector<std::string> blobs, prefixes;
  int pages = 0;
  do {
    auto page = client_->ListBlobs(list);
    ASSERT_TRUE(page.ok()) << page.error().Describe();
    // An upper bound and not an equality, as a page may be empty and still carry a marker.
    EXPECT_LE(page.value().blobs.size() + page.value().prefixes.size(), 1u);
    for (const auto& b : page.value().blobs) {
      blobs.push_back(b.name);
      if (b.name == "b") {
        EXPECT_EQ(b.size, 3u);
        EXPECT_EQ(b.metadata, (Metadata{{"Key", "value"}}));
        EXPECT_FALSE(b.etag.empty());
        // The bound tells milliseconds from seconds: a present-day time in seconds is about a
        // thousand times smaller and would fail. The remainder below is zero because Last-Modified
        // carries whole seconds.
        EXPECT_GT(b.lastModifiedMs, 1600000000000);
        EXPECT_EQ(b.lastModifiedMs % 1000, 0);
      }
    }
    for (const auto& p : page.value().prefixes) prefixes.push_back(p);
    // The same request is sent again with just the marker changed. Delimiter and prefix have to
    // stay the same from page to page, or the marker would continue a different listing.
    list.marker = page.value().nextMarker;
    ++pages;
  } while (!list.marker.empty() && pages < 20);
  EXPECT_EQ(blobs, (std::vector<std::string>{"b", "u"}));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a/", "c/"}));
  EXPECT_GE(pages, 4);
}

TEST_P(AzBlobs, ConditionsOnPutAndMetadata) {
  Put("x", "one");
  PutBlobRequest put;
  put.container = container_;
  put.blob = "x";
  // If-None-Match with "*" allows the write just when no blob has the name. For a put the refusal
  // is 409 with BlobAlreadyExists, unlike the 412 that a stale etag gets below.
  put.conditions.ifNoneMatch = "*";
  auto refused = client_->PutBlob(put);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().httpStatus, 409);
  EXPECT_EQ(refused.error().code, "BlobAlreadyExists");
  EXPECT_FALSE(refused.error().retryable);

  // The first condition is the etag the blob must still have, with its double quotes as part of
  // the value; the empty second one sets no condition. With the blob's current etag, the same call
  // succeeds.
  auto stale = client_->SetBlobMetadata(container_, "x", {{"k", "v"}}, {"\"0x8D0000000000000\"", ""});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().httpStatus, 412);
  EXPECT_EQ(stale.error().code, "ConditionNotMet");
  // Read just before use, since a successful metadata write gives the blob a new etag. This one is
  // good for a single write.
  const std::string etag = client_->GetBlobProperties(container_, "x").value().etag;
  EXPECT_TRUE(client_->SetBlobMetadata(container_, "x", {{"k", "v"}}, {etag, ""}).ok());
}

TEST_P(AzBlobs, BlockListsCommitReplaceAndReport) {
  // Stages one block with the MD5 of its data, which lets the service refuse bytes damaged on the
  // way. Nothing shows in the blob until a block list is committed. The ASSERT leaves just the
  // lambda.
  auto block = [&](uint64_t n, const std::string& data) {
    PutBlockRequest r = Block("blocks", n, data);
    r.contentMd5Base64 = http::Base64Encode(http::Md5(data));
    auto out = client_->PutBlock(r);
    ASSERT_TRUE(out.ok()) << out.error().Describe();
  };
  block(0, "aaaa");
  block(1, "bb");
  block(2, "cccccc");
  PutBlockListRequest commit;
  commit.container = container_;
  commit.blob = "blocks";
  commit.contentType = "application/x-tavo";
  commit.metadata = {{"TavoMtime", "1"}};
  // Latest takes a staged block if there is one and a committed one otherwise. The order of this
  // list, not the order of upload, decides the content: 4, 2 and 6 bytes give "aaaabbcccccc".
  for (uint64_t n : {0, 1, 2}) commit.blocks.push_back({BlockListType::Latest, BlockIdFor(n)});
  ASSERT_TRUE(client_->PutBlockList(commit).ok());
  EXPECT_EQ(Get("blocks"), "aaaabbcccccc");

  // The middle block rewritten: the others stay as committed.
  block(3, "BBBBB");
  // The list names the whole new blob. Block 1 is left out and so drops from it, block 3 comes
  // from the staged ones, and blocks 0 and 2 are reused without sending their data again.
  commit.blocks = {{BlockListType::Committed, BlockIdFor(0)},
                   {BlockListType::Latest, BlockIdFor(3)},
                   {BlockListType::Committed, BlockIdFor(2)}};
  ASSERT_TRUE(client_->PutBlockList(commit).ok());
  EXPECT_EQ(Get("blocks"), "aaaaBBBBBcccccc");
  // A commit sets content type and metadata anew. They survive here because the request object was
  // reused with both still filled in.
  auto props = client_->GetBlobProperties(container_, "blocks");
  EXPECT_EQ(props.value().contentType, "application/x-tavo");
  EXPECT_EQ(props.value().metadata, commit.metadata);

  // Staged after the last commit, so it belongs to the uncommitted list and not to the blob. Its
  // size is the 7 bytes of "pending".
  block(4, "pending");
  auto list = client_->GetBlockList(container_, "blocks", BlockListFilter::All);
  ASSERT_TRUE(list.ok()) << list.error().Describe();
  ASSERT_EQ(list.value().committed.size(), 3u);
  // Committed blocks are reported in the blob's order: block 3 stands second, where the commit put
  // it, with its 5 bytes.
  EXPECT_EQ(list.value().committed[1].blockId, BlockIdFor(3));
  EXPECT_EQ(list.value().committed[1].size, 5u);
  ASSERT_EQ(list.value().uncommitted.size(), 1u);
  EXPECT_EQ(list.value().uncommitted[0].size, 7u);
  EXPECT_EQ(client_->GetBlockList(container_, "blocks", BlockListFilter::Committed).value().uncommitted.size(), 0u);

  // A blob written in one piece has no committed blocks to take over.
  Put("whole", "in one piece");
  auto whole = client_->GetBlockList(container_, "whole", BlockListFilter::Committed);
  ASSERT_TRUE(whole.ok()) << whole.error().Describe();
  EXPECT_TRUE(whole.value().committed.empty());
}

TEST_P(AzBlobs, BadBlockIdsAreRefused) {
  PutBlockRequest first = Block("ids", 0, "x");
  ASSERT_TRUE(client_->PutBlock(first).ok());
  PutBlockRequest other = first;
  // "short" encodes 5 bytes, which gives a shorter id than BlockIdFor does. The block already
  // staged fixes the length for this blob.
  other.blockId = http::Base64Encode("short");
  auto mixed = client_->PutBlock(other);
  ASSERT_FALSE(mixed.ok()) << "ids of one blob must have one length";
  EXPECT_EQ(mixed.error().httpStatus, 400);

  PutBlockListRequest commit;
  commit.container = container_;
  commit.blob = "ids";
  // Block 0 is staged and block 9 was never sent. One unknown id is enough to refuse the whole
  // commit.
  commit.blocks = {{BlockListType::Latest, BlockIdFor(0)}, {BlockListType::Latest, BlockIdFor(9)}};
  auto unknown = client_->PutBlockList(commit);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().httpStatus, 400);
  EXPECT_EQ(unknown.error().code, "InvalidBlockList");
}

TEST_P(AzBlobs, MissingThingsAndOverlongNames) {
  auto props = client_->GetBlobProperties(container_, "nothing");
  ASSERT_FALSE(props.ok());
  EXPECT_EQ(props.error().httpStatus, 404);
  EXPECT_EQ(props.error().code, "BlobNotFound") << "HEAD replies carry the code in a header only";
  GetBlobRequest get;
  get.container = container_;
  get.blob = "nothing";
  auto body = client_->GetBlob(get);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().code, "BlobNotFound");
  // A GET's error has a body, so message and request id can be filled in; the HEAD above had none
  // to read.
  EXPECT_FALSE(body.error().message.empty());
  EXPECT_FALSE(body.error().requestId.empty());
  auto noContainer = client_->GetBlobProperties("no-such-container", "x");
  ASSERT_FALSE(noContainer.ok());
  EXPECT_EQ(noContainer.error().httpStatus, 404);

  // The count is taken as a difference, so requests the proxy saw earlier do not matter. The
  // client made next goes through the proxy, which is what makes its requests countable.
  const int before = proxy_->Requests();
  auto proxied = ProxiedClient();
  PutBlobRequest put;
  put.container = container_;
  put.blob = std::string(1024, 'n');
  EXPECT_TRUE(proxied->PutBlob(put).ok()) << "1024 characters are allowed";
  // Each added letter is one character in two bytes of UTF-8: 1020 + 4 makes 1024 characters but
  // 1028 bytes. The "x" appended further down makes 1025 and goes over the limit.
  put.blob = std::string(1020, 'n') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  EXPECT_TRUE(proxied->PutBlob(put).ok()) << "characters, not bytes, count";
  put.blob += "x";
  auto longName = proxied->PutBlob(put);
  ASSERT_FALSE(longName.ok());
  EXPECT_EQ(longName.error().code, "InvalidBlobName");
  EXPECT_EQ(proxy_->Requests() - before, 2) << "refused before anything was sent";
}

// Where azurite parts from the service: the test skips when it sees
// azurite's known answer, saying so.
TEST_P(AzBlobs, RangeStartingAtTheBlobsSizeIsRefused) {
  Put("ten", "0123456789");
  GetBlobRequest get;
  get.container = container_;
  get.blob = "ten";
  // The blob's offsets run from 0 to 9, so 10 is the first one past its end.
  get.offset = 10;
  get.length = 1;
  auto r = client_->GetBlob(get);
  // The skip needs success and no bytes at all. A successful answer that brings data falls through
  // to the ASSERT and fails.
  if (r.ok() && r.value().bytesReceived == 0)
    GTEST_SKIP() << "azurite: a range at the blob's size answers 206 with an empty body (the service: 416)";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().httpStatus, 416);
  EXPECT_FALSE(r.error().retryable);
}

TEST_P(AzBlobs, BackslashStaysInBlobNames) {
  Put("back\\slash", "x");
  ListBlobsRequest list;
  list.container = container_;
  // The prefix stops short of the backslash, so the blob is found whether the server kept that
  // character or changed it.
  list.prefix = "back";
  auto r = client_->ListBlobs(list);
  ASSERT_TRUE(r.ok()) << r.error().Describe();
  ASSERT_EQ(r.value().blobs.size(), 1u);
  if (r.value().blobs[0].name == "back/slash") GTEST_SKIP() << "azurite: \\ in a blob name becomes /";
  EXPECT_EQ(r.value().blobs[0].name, "back\\slash");
}

// A plain TEST with no fixture behind it, so it has to ask for the server and skip by itself. It
// builds both clients from the same configuration and changes the credential between them.
TEST(AzCredentials, WrongKeyAndExpiredSasAreRefusedWithoutLeakingSecrets) {
  AzuriteServer* server = AzuriteEnvironment::Server();
  if (!server) GTEST_SKIP() << "azurite: " << AzuriteEnvironment::Why();
  // Valid base64 of 64 bytes, so the client can decode it and sign as usual. The refusal then has
  // to come from the service.
  const std::string wrongKey = http::Base64Encode(std::string(64, 'k'));
  az::AzClientConfig cfg = server->ClientConfig();
  cfg.accountKey = wrongKey;
  CreateCloudLog();
  // At trace level more is written, which makes the search for secrets stricter. CreateCloudLog is
  // paired with DestroyCloudLog after the second call.
  CloudLog::Instance()->ApplySetting("trace");
  // gtest allows one capture of stderr at a time. Each one is closed by GetCapturedStderr before
  // the next begins.
  testing::internal::CaptureStderr();
  auto wrong = az::AzBlobClient(cfg).ListContainers("");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().httpStatus, 403);
  EXPECT_EQ(wrong.error().code, "AuthorizationFailure");
  EXPECT_FALSE(wrong.error().retryable);
  // Finding the account's name shows that the log was captured. Without this, the checks for
  // absent secrets would also pass on empty text.
  EXPECT_NE(log.find(kAzuriteAccount), std::string::npos) << log;
  EXPECT_EQ(log.find(wrongKey), std::string::npos) << log;
  EXPECT_EQ(log.find("SharedKey "), std::string::npos) << "the Authorization value is redacted";

  const std::string expired = AccountSas(kAzuriteAccount, kAzuriteKey,
                                         std::chrono::system_clock::now() - std::chrono::hours(1));
  // The key has to go, because a client that has both signs with the key and leaves the token out.
  cfg.accountKey.clear();
  cfg.sasToken = expired;
  testing::internal::CaptureStderr();
  auto late = az::AzBlobClient(cfg).ListContainers("");
  log = testing::internal::GetCapturedStderr();
  // Closed ahead of the ASSERT, which would leave the function at once and skip a later call.
  DestroyCloudLog();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().httpStatus, 403);
  const std::string sig = expired.substr(expired.find("sig=") + 4);
  EXPECT_EQ(log.find(sig), std::string::npos) << log;
  EXPECT_EQ(late.error().Describe().find(sig), std::string::npos);
}

}  // namespace
}  // namespace tavo::test
