// Every GCS operation of the layer against the loopback GCS server: names
// that need encoding, ranges, preconditions, metadata, compose of many
// sources, rewrites, listings, uploads, customer keys and the service
// account's tokens. The server follows the documented JSON API, not the
// real service (quotas, consistency and TLS endpoints are not checked).
// TAVO_WHOLE_PROGRAM_TEST: the server starts once for all cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/GcsServerTest.h"

namespace tavo::test {
namespace {

using namespace tavo::gs;

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);

class GsObjects : public GcsServerTest {};

TEST_F(GsObjects, NamesThatNeedEncodingRoundTrip) {
  const std::string names[] = {"with space", "a+b", "100%", "hash#tag", "what?", "dir/sub/file.txt",
                               "\xC3\xBC\x6E\xC3\xAF/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB",
                               "dir/.\xF3\xBB\xBE\x80/attrs"};  // U+FBF80
  int n = 0;
  for (const auto& name : names) {
    // Multipart bodies are larger than one read of the transfer, so the
    // metadata, media and closing parts are read across their seams.
    const bool multipart = n % 2 == 1;
    const std::string data = Pattern(multipart ? 600 * 1024 + n : 1000 + n, n);
    ++n;
    InsertObjectRequest w;
    w.bucket = bucket_;
    w.name = name;
    w.body = std::make_shared<http::StringBody>(data);
    w.multipart = multipart;
    w.metadata.contentType = "text/plain";
    w.metadata.metadata = {{"k", name}};
    auto put = client_->InsertObject(w);
    ASSERT_TRUE(put.ok()) << name << ": " << put.error().Describe();
    EXPECT_EQ(put.value().name, name);

    auto meta = client_->GetObjectMetadata(bucket_, name);
    ASSERT_TRUE(meta.ok()) << name;
    EXPECT_EQ(meta.value().size, data.size());
    EXPECT_EQ(meta.value().generation, put.value().generation);
    EXPECT_GT(meta.value().generation, 0);
    EXPECT_EQ(meta.value().crc32c, Crc32cBase64(data)) << name;
    EXPECT_EQ(meta.value().contentType, "text/plain");
    if (w.multipart) {
      EXPECT_EQ(meta.value().metadata.at("k"), name);
    }
    EXPECT_TRUE(Get(name) == data) << name;

    ListObjectsRequest list;
    list.bucket = bucket_;
    list.prefix = name;
    auto page = client_->ListObjects(list);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page.value().items.size(), 1u) << name;
    EXPECT_EQ(page.value().items[0].name, name);

    ASSERT_TRUE(client_->DeleteObject({bucket_, name, 0, std::nullopt}).ok()) << name;
    EXPECT_EQ(client_->GetObjectMetadata(bucket_, name).code(), GsCode::NotFound) << name;
  }
}

TEST_F(GsObjects, RangesReadTheirBytes) {
  const std::string data = Pattern(1000, 3);
  Put("ranged", data);
  struct Case {
    uint64_t begin;
    std::optional<uint64_t> end;
    GsCode code;
    std::string expected;
  } cases[] = {{999, 1000, GsCode::Ok, data.substr(999)},
               {0, std::nullopt, GsCode::Ok, data},
               {0, 1000, GsCode::Ok, data},
               {500, 2000, GsCode::Ok, data.substr(500)},  // past the end: the bytes there are
               {250, 260, GsCode::Ok, data.substr(250, 10)},
               {1000, 1001, GsCode::OutOfRange, ""},
               {5000, std::nullopt, GsCode::OutOfRange, ""}};
  for (const auto& c : cases) {
    ReadObjectRequest r;
    r.bucket = bucket_;
    r.name = "ranged";
    r.begin = c.begin;
    r.end = c.end;
    auto out = client_->ReadObject(r);
    EXPECT_EQ(out.code(), c.code) << c.begin;
    if (out.ok()) {
      EXPECT_EQ(out.value().body, c.expected) << c.begin;
      EXPECT_GT(out.value().generation, 0);
    } else {
      EXPECT_EQ(out.error().httpStatus, 416);
    }
  }
}

TEST_F(GsObjects, PreconditionsGive412Or304) {
  auto first = Put("guarded", "one");
  InsertObjectRequest w;
  w.bucket = bucket_;
  w.name = "guarded";
  w.body = std::make_shared<http::StringBody>("two");
  w.ifGenerationMatch = 0;  // must not exist
  auto refused = client_->InsertObject(w);
  EXPECT_EQ(refused.code(), GsCode::FailedPrecondition);
  EXPECT_EQ(refused.error().httpStatus, 412);
  w.ifGenerationMatch = first.generation;
  auto second = client_->InsertObject(w);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(client_->DeleteObject({bucket_, "guarded", 0, first.generation}).code(), GsCode::FailedPrecondition);

  ComposeRequest c;
  c.bucket = bucket_;
  c.destination = "composed";
  c.sources = {{"guarded", 0, first.generation}};
  EXPECT_EQ(client_->ComposeObject(c).code(), GsCode::FailedPrecondition);
  c.sources = {{"guarded", 0, second.value().generation}};
  EXPECT_TRUE(client_->ComposeObject(c).ok());

  // A read that asks for another generation than the live one gets 304.
  auto r = ControlRequest(server_->endpoint() + "/storage/v1/b/" + bucket_ + "/o/guarded?ifGenerationNotMatch=" +
                              std::to_string(second.value().generation),
                          http::Method::Get);
  GsError e = ErrorFromResponse(r);
  EXPECT_EQ(e.httpStatus, 304);
  EXPECT_EQ(e.code, GsCode::FailedPrecondition);
}

TEST_F(GsObjects, UpdateReplacesTheWritableMetadata) {
  InsertObjectRequest w;
  w.bucket = bucket_;
  w.name = "described";
  w.multipart = true;
  w.body = std::make_shared<http::StringBody>("body");
  w.metadata.contentType = "text/plain";
  w.metadata.cacheControl = "no-cache";
  w.metadata.metadata = {{"a", "1"}, {"b", "2"}};
  ASSERT_TRUE(client_->InsertObject(w).ok());
  ObjectMetadata m;
  m.contentType = "application/json";
  m.metadata = {{"c", "3"}};
  auto updated = client_->UpdateObject(bucket_, "described", m);
  ASSERT_TRUE(updated.ok()) << updated.error().Describe();
  auto full = client_->GetObjectMetadata(bucket_, "described", Projection::Full);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value().metadata, (std::map<std::string, std::string>{{"c", "3"}}));
  EXPECT_EQ(full.value().contentType, "application/json");
  EXPECT_EQ(full.value().cacheControl, "");
  EXPECT_EQ(full.value().metageneration, 2);
  EXPECT_FALSE(full.value().acl.empty());
  EXPECT_TRUE(client_->GetObjectMetadata(bucket_, "described").value().acl.empty());
  EXPECT_EQ(Get("described"), "body");
}

TEST_F(GsObjects, ComposeManyOfOneThirtyTwoAndThirtyThreeSources) {
  std::vector<ComposeSource> sources;
  std::string all;
  for (int i = 0; i < 33; ++i) {
    std::string part = Pattern(100 + i, i);
    sources.push_back({"part/" + std::to_string(i), Put("part/" + std::to_string(i), part).generation, std::nullopt});
    all += part;
  }
  struct Case {
    size_t sources;
    int composeCalls;
  } cases[] = {{1, 1}, {32, 1}, {33, 2}};
  for (const auto& c : cases) {
    int before = server_->Stat("compose_calls");
    ComposeManyRequest r;
    r.bucket = bucket_;
    r.sources.assign(sources.begin(), sources.begin() + c.sources);
    r.prefix = "tmp_compose/";
    r.destination = "whole-" + std::to_string(c.sources);
    r.metadata.contentType = "application/x-parts";
    auto out = ComposeMany(*client_, r);
    ASSERT_TRUE(out.ok()) << c.sources << ": " << out.error().Describe();
    EXPECT_EQ(server_->Stat("compose_calls") - before, c.composeCalls) << c.sources;
    std::string expected;
    for (size_t i = 0; i < c.sources; ++i) expected += Pattern(100 + i, i);
    EXPECT_EQ(Get(r.destination), expected);
    EXPECT_EQ(out.value().componentCount, static_cast<int>(c.sources));
    EXPECT_TRUE(out.value().md5Hash.empty());
    ListObjectsRequest left;
    left.bucket = bucket_;
    left.prefix = "tmp_compose/";
    EXPECT_TRUE(client_->ListObjects(left).value().items.empty()) << c.sources;
  }
  EXPECT_EQ(Get("whole-33"), all);

  // A failed deletion of the intermediates is the call's failure.
  server_->Fault(R"({"kind":"status","status":503,"count":2,"method":"DELETE","path":"tmp_compose"})");
  ComposeManyRequest r;
  r.bucket = bucket_;
  r.sources = sources;
  r.prefix = "tmp_compose/";
  r.destination = "whole-again";
  EXPECT_EQ(ComposeMany(*client_, r).code(), GsCode::Unavailable);
}

TEST_F(GsObjects, RewriteFollowsItsTokenAndCarriesCustomerKeys) {
  const std::string data = Pattern(5000, 9);
  const EncryptionKey a = EncryptionKey::FromRawKey(std::string(32, 'a'));
  const EncryptionKey b = EncryptionKey::FromRawKey(std::string(32, 'b'));
  InsertObjectRequest w;
  w.bucket = bucket_;
  w.name = "secret";
  w.body = std::make_shared<http::StringBody>(data);
  w.key = a;
  ASSERT_TRUE(client_->InsertObject(w).ok());
  ReadObjectRequest read;
  read.bucket = bucket_;
  read.name = "secret";
  EXPECT_EQ(client_->ReadObject(read).code(), GsCode::InvalidArgument);  // no key given
  read.key = a;
  EXPECT_EQ(client_->ReadObject(read).value().body, data);

  ASSERT_TRUE(server_->CreateBucket("tavo-other"));
  server_->Settings(R"({"rewrite_steps":3})");
  RewriteRequest r;
  r.sourceBucket = bucket_;
  r.sourceName = "secret";
  r.destinationBucket = "tavo-other";
  r.destinationName = "copy/of secret";
  r.sourceKey = a;
  r.destinationKey = b;
  r.ifGenerationMatch = 0;
  auto out = client_->RewriteObject(r);
  ASSERT_TRUE(out.ok()) << out.error().Describe();
  EXPECT_EQ(out.value().steps, 3);
  EXPECT_EQ(server_->Stat("rewrite_calls"), 3);
  EXPECT_EQ(out.value().resource.name, "copy/of secret");
  read.bucket = "tavo-other";
  read.name = "copy/of secret";
  read.key = b;
  EXPECT_EQ(client_->ReadObject(read).value().body, data);
  read.key = a;
  EXPECT_EQ(client_->ReadObject(read).code(), GsCode::InvalidArgument);
  // The destination exists now: a rewrite that demands a new object is refused.
  EXPECT_EQ(client_->RewriteObject(r).code(), GsCode::FailedPrecondition);
}

TEST_F(GsObjects, ListingsMergeObjectsAndPrefixesInNameOrder) {
  for (const char* n : {"d/a", "d/b/x", "d/b/y", "d/c", "d/c/z", "e"}) Put(n, n);
  auto names = [&](const std::string& delimiter, int maxResults, int* pages) {
    ListObjectsRequest r;
    r.bucket = bucket_;
    r.prefix = "d/";
    r.delimiter = delimiter;
    r.maxResults = maxResults;
    ObjectListReader reader(*client_, r);
    std::vector<std::string> out;
    ListEntry e;
    while (reader.Next(&e)) {
      EXPECT_NE(e.kind, ListEntry::Error) << e.error.Describe();
      out.push_back((e.kind == ListEntry::Prefix ? "P:" : "O:") + e.name());
    }
    *pages = reader.pagesRead();
    return out;
  };
  int pages = 0;
  EXPECT_EQ(names("/", 1, &pages), (std::vector<std::string>{"O:d/a", "P:d/b/", "O:d/c", "P:d/c/"}));
  EXPECT_EQ(pages, 4);
  EXPECT_EQ(names("/", 0, &pages), (std::vector<std::string>{"O:d/a", "P:d/b/", "O:d/c", "P:d/c/"}));
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(names("", 2, &pages), (std::vector<std::string>{"O:d/a", "O:d/b/x", "O:d/b/y", "O:d/c", "O:d/c/z"}));
  EXPECT_EQ(pages, 3);
}

TEST_F(GsObjects, DeleteByPrefixIsOkOnlyWhenEverythingIsGone) {
  for (int i = 0; i < 5; ++i) Put("tmp/" + std::to_string(i), "x");
  Put("tmp-kept", "x");
  ASSERT_TRUE(DeleteByPrefix(*client_, bucket_, "tmp/").ok());
  ListObjectsRequest r;
  r.bucket = bucket_;
  auto left = client_->ListObjects(r);
  ASSERT_EQ(left.value().items.size(), 1u);
  EXPECT_EQ(left.value().items[0].name, "tmp-kept");
  EXPECT_TRUE(DeleteByPrefix(*client_, bucket_, "tmp/").ok());  // nothing left to delete

  for (int i = 0; i < 3; ++i) Put("tmp/" + std::to_string(i), "x");
  server_->Fault(R"({"kind":"status","status":503,"count":2,"method":"DELETE","path":"tmp%2F1"})");
  auto failed = DeleteByPrefix(*client_, bucket_, "tmp/");
  EXPECT_EQ(failed.code(), GsCode::Unavailable);
  r.prefix = "tmp/";
  ASSERT_EQ(client_->ListObjects(r).value().items.size(), 1u);  // the others went
}

TEST_F(GsObjects, BucketsListedByProjectWithLabels) {
  ASSERT_TRUE(server_->CreateBucket("tavo-labelled", R"({"tavoposix":"permissive"})"));
  auto page = client_->ListBuckets(kGcsTestProject);
  ASSERT_TRUE(page.ok()) << page.error().Describe();
  ASSERT_EQ(page.value().items.size(), 2u);
  EXPECT_EQ(page.value().items[0].name, "tavo-bucket");
  EXPECT_GT(page.value().items[0].timeCreatedMs, 0);
  EXPECT_TRUE(client_->ListBuckets("another-project").value().items.empty());
  auto labelled = client_->GetBucketMetadata("tavo-labelled");
  ASSERT_TRUE(labelled.ok());
  EXPECT_EQ(labelled.value().labels.at("tavoposix"), "permissive");
  EXPECT_EQ(client_->GetBucketMetadata("tavo-missing").code(), GsCode::NotFound);
}

TEST_F(GsObjects, UserProjectAndKmsKeyNamesGoWithTheirCalls) {
  CallOptions billed;
  billed.userProject = "tavo-payer";
  InsertObjectRequest w;
  w.bucket = bucket_;
  w.name = "kms/object";
  w.body = std::make_shared<http::StringBody>("data");
  w.kmsKeyName = "projects/p/locations/global/keyRings/r/cryptoKeys/k";
  ASSERT_TRUE(client_->InsertObject(w, billed).ok());
  auto meta = client_->GetObjectMetadata(bucket_, "kms/object", Projection::NoAcl, billed);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta.value().kmsKeyName, w.kmsKeyName);
  ListObjectsRequest list;
  list.bucket = bucket_;
  ASSERT_TRUE(client_->ListObjects(list, billed).ok());
  EXPECT_EQ(server_->Stat("user_project:tavo-payer"), 3);

  RewriteRequest r;
  r.sourceBucket = bucket_;
  r.sourceName = "kms/object";
  r.destinationBucket = bucket_;
  r.destinationName = "kms/copy";
  r.destinationKmsKeyName = "projects/p/locations/global/keyRings/r/cryptoKeys/other";
  auto copy = client_->RewriteObject(r);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy.value().resource.kmsKeyName, r.destinationKmsKeyName);
}

TEST_F(GsObjects, ResumableUploadInChunksThenStatusAndCancel) {
  const uint64_t chunk = 2 * kUploadChunkQuantum;
  const std::string data = Pattern(3 * chunk + 1000, 5);
  ResumableUploadRequest start;
  start.bucket = bucket_;
  start.name = "resumed/object";
  start.metadata.contentType = "application/x-test";
  auto session = client_->StartResumableUpload(start);
  ASSERT_TRUE(session.ok()) << session.error().Describe();
  for (uint64_t at = 0; at < 3 * chunk; at += chunk)
    ASSERT_TRUE(client_->UploadChunk(session.value(), at, data.data() + at, chunk).ok()) << at;
  auto status = client_->QueryUploadStatus(session.value());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().committed, 3 * chunk);
  EXPECT_FALSE(status.value().object);
  auto done = client_->UploadFinalChunk(session.value(), 3 * chunk, data.data() + 3 * chunk, 1000, data.size());
  ASSERT_TRUE(done.ok()) << done.error().Describe();
  EXPECT_EQ(done.value().size, data.size());
  EXPECT_EQ(done.value().contentType, "application/x-test");
  EXPECT_EQ(Get("resumed/object"), data);

  // An empty final chunk closes an upload made of full chunks only.
  start.name = "resumed/even";
  auto even = client_->StartResumableUpload(start);
  ASSERT_TRUE(client_->UploadChunk(even.value(), 0, data.data(), chunk).ok());
  ASSERT_TRUE(client_->UploadFinalChunk(even.value(), chunk, nullptr, 0, chunk).ok());
  EXPECT_EQ(Get("resumed/even"), data.substr(0, chunk));

  start.name = "resumed/cancelled";
  auto cancelled = client_->StartResumableUpload(start);
  ASSERT_TRUE(client_->CancelUpload(cancelled.value()).ok());
  auto after = client_->UploadChunk(cancelled.value(), 0, data.data(), chunk);
  EXPECT_EQ(after.code(), GsCode::NotFound);
  EXPECT_EQ(after.error().httpStatus, 410);
  EXPECT_EQ(client_->GetObjectMetadata(bucket_, "resumed/cancelled").code(), GsCode::NotFound);
}

TEST_F(GsObjects, OneTokenIsFetchedReusedAndRenewed) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_->GetBucketMetadata(bucket_).ok());
  EXPECT_EQ(server_->Stat("token_fetches"), 1);
  EXPECT_EQ(credentials_->tokenFetches(), 1);

  // Refused tokens: one 401, a fresh token, the call succeeds.
  server_->ExpireTokens();
  ASSERT_TRUE(client_->GetBucketMetadata(bucket_).ok());
  EXPECT_EQ(server_->Stat("token_fetches"), 2);

  // Tokens that live less than the renewal margin are renewed before every call.
  server_->Settings(R"({"token_lifetime":60})");
  server_->ExpireTokens();
  ASSERT_TRUE(client_->GetBucketMetadata(bucket_).ok());
  int fetches = server_->Stat("token_fetches");
  ASSERT_TRUE(client_->GetBucketMetadata(bucket_).ok());
  EXPECT_EQ(server_->Stat("token_fetches"), fetches + 1);
}

TEST_F(GsObjects, UnknownKeysAndAnonymousCallersAreRefused) {
  // A key the server does not know: the token endpoint refuses its JWT.
  TempDir dir;
  int status = 0;
  RunCommand(
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (dir / "other.pem") + " 2>/dev/null",
      &status);
  ASSERT_EQ(status, 0);
  auto doc = nlohmann::json::parse(ReadFileText(server_->keyFile()));
  doc["private_key"] = ReadFileText(dir / "other.pem");
  WriteFileText(dir / "other.json", doc.dump());
  auto other = ServiceAccountCredentials::FromFile(dir / "other.json");
  ASSERT_TRUE(other.ok());
  auto refused = GsProtocolClient(server_->ClientConfig(other.value())).GetBucketMetadata(bucket_);
  EXPECT_EQ(refused.code(), GsCode::Unauthenticated);
  EXPECT_NE(refused.error().message.find(dir / "other.json"), std::string::npos);

  GsProtocolClient anonymous(server_->ClientConfig());
  EXPECT_TRUE(anonymous.GetBucketMetadata(bucket_).ok());  // a public bucket
  server_->Settings(R"({"require_auth":true})");
  EXPECT_EQ(anonymous.GetBucketMetadata(bucket_).code(), GsCode::Unauthenticated);
}

}  // namespace
}  // namespace tavo::test
