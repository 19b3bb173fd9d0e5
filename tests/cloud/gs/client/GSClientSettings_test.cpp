// The tables of a GCS client's settings: the connection pool from
// TAVO_DL_THREADS, how a text keys its client, the per-bucket options of a key file, the object-name
// rules, and the GS_ENCRYPTION parse, whose keys never reach a log line.
#include <gtest/gtest.h>

#include <string>

#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSClientManager.h"
#include "cloud/gs/client/GSEncryption.h"
#include "cloud/gs/client/GSOps.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

// The key read from the text must be the key of the parsed location, or a
// path would find another bucket's client.
TEST(GSClientSettings, ClientKeyOfTextIsTheParsedLocationsKey) {
  // Covers the shapes where a quick scan and the full parse could differ: no slash after the
  // bucket, no bucket, a bare or missing scheme, doubled slashes and a dot segment. Each is tried
  // with both alternate flags, whatever its own scheme, giving 22 checks.
  const std::string texts[] = {
      "gs://bucket/dir/sub/file", "gs://bucket/", "gs://bucket", "gs://", "gs:", "", "altgs://bucket/k", "altgs://",
      "gs://b//double", "gs:///nobucket", "gs://b/./f",
  };
  GSClientManager manager;
  for (const std::string& text : texts) {
    for (bool alternate : {false, true}) {
      const CLOUDURI location = manager.ParseUri(text);
      bool hasBucket = location.bucket.empty();  // the opposite, so an unset answer shows
      EXPECT_EQ(manager.ClientKeyOf(text, alternate, &hasBucket), manager.ClientKey(location, alternate)) << text;
      EXPECT_EQ(hasBucket, !location.bucket.empty()) << text;
    }
  }
}

// The pool is eight times the thread count, held between 64 and 4096: 3 threads give 24, raised to
// 64; 9 give 72; 513 give 4104, cut to 4096. A number too long for an integer ends at the upper
// bound and does not wrap.
TEST(GSClientSettings, ConnectionPoolIsEightPerDownloadThreadWithinBounds) {
  const struct {
    const char* threads;
    unsigned pool;
  } cases[] = {{"0", 64}, {"3", 64}, {"8", 64}, {"9", 72}, {"513", 4096}, {"99999999999999999999", 4096}};
  for (const auto& c : cases) {
    // The variable is read each time a configuration is made, so setting it between calls is
    // enough.
    SetEnv("TAVO_DL_THREADS", c.threads);
    EXPECT_EQ(GsClientConfigFor(nullptr, "").transport.maxConnections, c.pool) << c.threads;
  }
  UnsetEnv("TAVO_DL_THREADS");
  // Without a number the processors count, as for the read front end.
  const struct {
    const char* threads;
    long processors;
    unsigned pool;
  } unset[] = {{nullptr, 4, 64}, {"many", 4, 64}, {"many", 16, 128}, {nullptr, 0, 64}, {nullptr, 12, 96}};
  // Text that is no number is treated like an unset variable, and the processor count takes its
  // place: 16 processors give 128, 12 give 96, while 4 or an unknown count of 0 fall to the
  // minimum of 64.
  for (const auto& c : unset)
    EXPECT_EQ(GsConnectionPoolSize(c.threads, c.processors), c.pool) << (c.threads ? c.threads : "unset") << " "
                                                                      << c.processors;
  tavo::gs::GsClientConfig config = GsClientConfigFor(nullptr, "/ca.pem");
  EXPECT_EQ(config.transport.stallTimeoutMs, 30000);
  EXPECT_EQ(config.transport.caFile, "/ca.pem");
  EXPECT_EQ(config.retry.maxTransientFailures, 1);
  EXPECT_EQ(config.retry.maxDelay.count(), 100);
}

// The path element is held between 20 and 4096, and split-at becomes that value less 3, but at
// least 20: 24 gives 21, 22 gives 20, 10000 gives 4096 and 4093. Without the option split-at keeps
// its default of 250. The path size is held between 256 and 4096, but a negative one leaves the
// default of 1024. For posix only a JSON true enables; the string "true" disables, and a missing
// option stays Unset.
TEST(GSClientSettings, KeyFileOptionsAreBoundedAndSplitAtFollowsThePathElement) {
  const struct {
    const char* document;
    int32_t element, splitAt, path;
    Credentials::PosixMode posix;
  } cases[] = {
      {R"({"max-path-element": 10})", 20, 20, 1024, Credentials::PosixMode::Unset},
      {R"({"max-path-element": 22})", 22, 20, 1024, Credentials::PosixMode::Unset},
      {R"({"max-path-element": 23})", 23, 20, 1024, Credentials::PosixMode::Unset},
      {R"({"max-path-element": 24})", 24, 21, 1024, Credentials::PosixMode::Unset},
      {R"({"max-path-element": 10000})", 4096, 4093, 1024, Credentials::PosixMode::Unset},
      {R"({"max-path": 100})", 1024, 250, 256, Credentials::PosixMode::Unset},
      {R"({"max-path": 5000})", 1024, 250, 4096, Credentials::PosixMode::Unset},
      {R"({"max-path": -1})", 1024, 250, 1024, Credentials::PosixMode::Unset},
      {R"({"posix": true})", 1024, 250, 1024, Credentials::PosixMode::Enabled},
      {R"({"posix": "true"})", 1024, 250, 1024, Credentials::PosixMode::Disabled},
      {R"(not json)", 1024, 250, 1024, Credentials::PosixMode::Unset},
  };
  for (const auto& c : cases) {
    // Fresh credentials for each case, so a field the document does not set shows its default.
    Credentials credentials;
    ApplyGsKeyOptions(c.document, credentials);
    EXPECT_EQ(credentials.max_path_element_size, c.element) << c.document;
    EXPECT_EQ(credentials.split_at, c.splitAt) << c.document;
    EXPECT_EQ(credentials.max_path_size, c.path) << c.document;
    EXPECT_EQ(credentials.posix_mode, c.posix) << c.document;
  }
  Credentials parts;
  ApplyGsKeyOptions(R"({"part-size-mb": 16, "min-part-size-mb": "x"})", parts);
  EXPECT_EQ(parts.part_size_mb, 16);
  EXPECT_EQ(parts.min_part_size_mb, 0);   // not a number
  EXPECT_EQ(parts.max_part_size_mb, -1);  // missing
}

// Fills in the location by hand, bypassing the parser, so a case can pair any prefix with any
// name.
CLOUDURI Location(const char* prefix, const char* name) {
  CLOUDURI uri;
  uri.bucket = "b";
  uri.prefix = prefix;
  uri.name = name;
  uri.scheme = "gs";
  return uri;
}

// The object name is prefix plus name, where the root prefix "/" adds nothing. The directory
// prefix also ends in exactly one "/", and a name of "." stands for the prefix itself: "a/" with
// "." gives the object "a/." but the directory "a/". At the root that is the empty prefix.
TEST(GSClientSettings, ObjectNameAndDirectoryPrefixRules) {
  const struct {
    const char* prefix;
    const char* name;
    const char* object;
    const char* directory;
  } cases[] = {
      {"/", "", "", ""},
      {"/", "d", "d", "d/"},
      {"/", ".", ".", ""},
      {"a/b/", "c", "a/b/c", "a/b/c/"},
      {"a/", ".", "a/.", "a/"},
      {"a/", "c/", "a/c/", "a/c/"},
  };
  for (const auto& c : cases) {
    CLOUDURI uri = Location(c.prefix, c.name);
    EXPECT_EQ(GSObjectName(uri), c.object) << c.prefix << c.name;
    EXPECT_EQ(GSDirectoryPrefix(uri), c.directory) << c.prefix << c.name;
  }
}

// The swap text decides which side a customer key serves: "dst" uses the write key for reads too,
// "src" uses the read key for writes too, and "yes " moves the write key to the read side, its
// trailing blank ignored. An option without its value sets nothing, and an unknown option is
// passed over together with its value.
TEST(GSClientSettings, EncryptionOptionsFromTheEnvironmentText) {
  const std::string w(32, 'w'), r(32, 'r');
  const struct {
    std::string value;
    const char* swap;
    std::string write, read, kms;
  } cases[] = {
      {"--sse-read-c-key " + r + " --sse-kms-key-id projects/p/keys/k", nullptr, "", r, "projects/p/keys/k"},
      {"--sse-write-c-key " + w + " --sse-kms-key-id projects/p/keys/k", nullptr, w, "", "projects/p/keys/k"},
      {"--sse-write-c-key", nullptr, "", "", ""},
      {"--sse-write-c-key " + w, "dst", w, w, ""},
      {"--sse-write-c-key " + w, "yes ", "", w, ""},
      {"--sse-read-c-key " + r, "src", r, r, ""},
      {"--unknown x --sse-read-c-key " + r, nullptr, "", r, ""},
  };
  for (const auto& c : cases) {
    GSEncryptionSettings s = ParseGSEncryption(c.value.c_str(), c.swap);
    // The parse keeps a write key and a KMS name side by side; choosing between them is left to
    // the write options tested below.
    EXPECT_EQ(s.writeKey, c.write) << c.value;
    EXPECT_EQ(s.readKey, c.read) << c.value;
    EXPECT_EQ(s.kmsKeyName, c.kms) << c.value;
  }
  // No text gives no keys, even when a swap is requested.
  GSEncryptionSettings none = ParseGSEncryption(nullptr, "yes");
  EXPECT_TRUE(none.writeKey.empty() && none.readKey.empty() && none.kmsKeyName.empty());
}

TEST(GSClientSettings, WritesCarryTheCustomerKeyOverTheKmsNameAndNoKeyIsLogged) {
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  // Opened before the variable is set, so whatever is logged while the key is parsed and used
  // falls under the final check.
  LogCapture log;
  SetEnv("GS_ENCRYPTION", ("--sse-write-c-key " + key + " --sse-kms-key-id projects/p/keys/k").c_str());
  GSWriteOptions write = GSWriteEncryptionOption();
  EXPECT_FALSE(write.key.empty());
  EXPECT_TRUE(write.kmsKeyName.empty());
  GSRewriteOptions rewrite = GSRewriteEncryptionOptions();
  // A rewrite reads its source with the read key and writes its destination with the write key;
  // only a write key is set here, so the source side stays empty.
  EXPECT_TRUE(rewrite.sourceKey.empty());
  EXPECT_FALSE(rewrite.destinationKey.empty());
  EXPECT_TRUE(GSReadEncryptionOption().empty());
  // With no customer key in the way, the KMS name now reaches both writes and rewrite
  // destinations. The changed variable takes effect on the next call.
  SetEnv("GS_ENCRYPTION", "--sse-kms-key-id projects/p/keys/k");
  EXPECT_EQ(GSWriteEncryptionOption().kmsKeyName, "projects/p/keys/k");
  EXPECT_EQ(GSRewriteEncryptionOptions().destinationKmsKeyName, "projects/p/keys/k");
  UnsetEnv("GS_ENCRYPTION");
  EXPECT_TRUE(GSWriteEncryptionOption().key.empty());
  EXPECT_TRUE(log.Contains("Cannot use --sse-write-c-key and --sse-kms-key-id simultaneously"));
  EXPECT_FALSE(log.Contains(key));
}

}  // namespace
}  // namespace tavo::test
