// Cache clearing by scope keyword over a real store: which records each
// keyword erases or expires, and the errors of refused or unknown values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/metadata/MapTestUtil.h"

namespace {

using maptest::MapFixture;

// Each table row gets its own MapFixture filled with the same records, clears once through
// ParseClearCacheScope, then reads every path back and sorts it into erased, expired or still
// fresh. The rows show upper-case keywords erasing and lower-case ones only expiring. The second
// test closes the store first and expects both entry points to return 0, not an error.
constexpr int64_t kMinute = 60000;
constexpr int kS3BucketDepth = 1;
const std::vector<std::string> kPaths = {"s3://b/",       "s3://b/d/", "s3://b/d/f", "s3://b/d/sub/",
                                         "s3://b/d/sub/g", "s3://c/x",  "gs://g/y"};

TEST(MetadataMapClear, ScopeKeywords) {
  struct Case {
    std::string value;
    std::string path;
    int64_t result;
    int error;
    std::vector<std::string> gone, expired;  // every other record stays fresh
  } cases[] = {
      {"only", "s3://b/d/f", 1, 0, {}, {"s3://b/d/f"}},
      {"PATH", "s3://b/d/", 4, 0, {"s3://b/d/", "s3://b/d/f", "s3://b/d/sub/", "s3://b/d/sub/g"}, {"s3://b/"}},
      {"bucket", "s3://b/d/f", 5, 0, {}, {"s3://b/", "s3://b/d/", "s3://b/d/f", "s3://b/d/sub/", "s3://b/d/sub/g"}},
      {"ALL", "s3://b/d/f", 1, 0, kPaths, {}},
      {"all", "s3://b/d/f", -1, EKEYREJECTED, {}, {}},
      {"Bucket", "s3://b/d/f", -1, EINVAL, {}, {}},
      {"", "s3://b/none", -1, ENXIO, {}, {}},
      {std::string("ONLY\0", 5), "s3://b/d/f", 1, 0, {"s3://b/d/f"}, {"s3://b/d/"}},
      {std::string("\0", 1), "s3://b/d/f", -1, EINVAL, {}, {}},
      {"THISANDPARENT", "s3://c/x", 1, 0, {"s3://c/x"}, {}},
      // A path without a parent clears nothing rather than the whole store.
      {"PARENTONLY", "nofolder", 0, 0, {}, {}},
  };
  // The value is passed with its explicit size, so embedded NULs reach the parser: "ONLY" plus one
  // NUL still works as ONLY, while a lone NUL gives EINVAL, unlike the empty value.
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "' on " + c.path);
    MapFixture f;
    for (const auto& p : kPaths) f.Put(p, kSpDirlist | kSpDirComplete | kSpCloudStat, 10 * kMinute);
    // Reset so that a code left by an earlier row cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(f.map.ParseClearCacheScope(c.value.data(), c.value.size(), c.path, kS3BucketDepth), c.result);
    if (c.error) {
      EXPECT_EQ(errno, c.error);
    }
    for (const auto& p : kPaths) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), p) != c.gone.end();
      const bool expired = std::find(c.expired.begin(), c.expired.end(), p) != c.expired.end();
      maptest::RecordCopy r = f.Read(p);
      EXPECT_EQ(r == nullptr, gone) << p;
      if (r) {
        EXPECT_EQ(r->IsExpired(), expired) << p;
      }
    }
  }
}

TEST(MetadataMapClear, ClosedStoreClearsNothing) {
  MapFixture f;
  f.Put("s3://b/d/f", kSpCloudStat, 10 * kMinute);
  f.Store()->Close();
  EXPECT_EQ(f.map.ParseClearCacheScope("ALL", 3, "s3://b/d/f", kS3BucketDepth), 0);
  EXPECT_EQ(f.map.ClearCacheByScope(kClearPathOnly, "s3://b/d/f", false, kS3BucketDepth), 0);
}

}  // namespace
