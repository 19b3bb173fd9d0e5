#include "launcher/CodePatchDatabase.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/CacheHome.h"
#include "tests/support/TestEnv.h"

namespace {

CodePatchRecordSet ThreeSites() {
  CodePatchRecordSet set;
  set.identity.assign(21, 0x5A);
  for (uint64_t offset : {0x401000u, 0x401234u, 0x402000u}) {
    PatchLoc site;
    site.offset = offset;
    site.type = kPatchPrev1;
    site.SetNeighbours(5, 3, 4);
    site.SetNumber(39);
    set.sites.push_back(site);
  }
  return set;
}

template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST(CodePatchDatabase, ARecordPacksToItsLayoutAndBack) {
  std::vector<uint8_t> packed = PackPatchRecordSet(ThreeSites(), 77);
  ASSERT_EQ(packed.size(), 126u);  // 45 + 21 + 3 x 20
  EXPECT_EQ(At<uint32_t>(packed, 0), 0x101u);
  EXPECT_EQ(At<uint32_t>(packed, 4), 126u);
  EXPECT_EQ(At<uint64_t>(packed, 8), 77u);
  EXPECT_EQ(At<uint32_t>(packed, 16), 3u);
  EXPECT_EQ(packed[20], 5);
  EXPECT_EQ(packed[21], 20);
  EXPECT_EQ(At<uint16_t>(packed, 22), 21u);
  EXPECT_EQ(At<int32_t>(packed, 45), 1) << "the state word after the identity";
  EXPECT_EQ(At<uint64_t>(packed, 50), 0x401000u) << "the first site";
  EXPECT_EQ(At<uint16_t>(packed, 50 + 18), 1u) << "its version";
  EXPECT_EQ(At<uint32_t>(packed, 110), 0xBAADF00Du);
  EXPECT_EQ(At<uint32_t>(packed, 114), 3u);
  EXPECT_EQ(At<uint32_t>(packed, 118), 0x101u);
  EXPECT_EQ(At<uint32_t>(packed, 122), 0u);

  std::unique_ptr<CodePatchRecordSet> set(UnpackPatchRecordSet(packed.data(), packed.size()));
  EXPECT_EQ(set->identity, ThreeSites().identity);
  EXPECT_EQ(set->state, 1);
  ASSERT_EQ(set->sites.size(), 3u);
  EXPECT_EQ(set->sites[1].offset, 0x401234u);
  EXPECT_EQ(set->sites[1].prev1(), 5u);
  EXPECT_EQ(set->sites[1].prev2(), 3u);
  EXPECT_EQ(set->sites[1].post(), 4u);
  EXPECT_EQ(set->sites[1].number(), 39u);
  EXPECT_EQ(set->sites[1].postFingerprint, 0xFFFF);
}

// A reader takes the value and site sizes from the record: a 16-byte site
// reads zeros for its last four bytes; one above 24 bytes, a type above 5,
// or fields past the record's end make the record unreadable.
TEST(CodePatchDatabase, StoredSiteSizesAreTheRecordsOwn) {
  std::vector<uint8_t> packed = PackPatchRecordSet(ThreeSites(), 1);
  std::vector<uint8_t> shorter = packed;
  shorter[21] = 16;
  std::unique_ptr<CodePatchRecordSet> set(UnpackPatchRecordSet(shorter.data(), shorter.size()));
  ASSERT_EQ(set->sites.size(), 3u);
  EXPECT_EQ(set->sites[0].offset, 0x401000u);
  EXPECT_EQ(set->sites[0].postFingerprint, 0u);
  EXPECT_EQ(set->sites[0].version, 0u);
  EXPECT_EQ(set->sites[1].offset, At<uint64_t>(packed, 50 + 16)) << "read 16 bytes further on";

  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
  } cases[] = {{"site size 28", 21, 28}, {"value size 9", 20, 9}, {"type 6", 50 + 8, 6},
               {"200 sites", 16, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = packed;
    bad[c.offset] = c.value;
    EXPECT_THROW((void)UnpackPatchRecordSet(bad.data(), bad.size()), UnPackException);
  }
  EXPECT_STREQ(UnPackException().what(), "PackedCodePatchDBRecord::Unpack unexpected issue");
}

// The store lies in the private cache folder (never a shared one) under a
// name of host, real and effective user; a stored set reads back.
TEST(CodePatchDatabase, SetsAreStoredInTheUsersPrivateFolder) {
  tavo::test::TempDir dir;
  chmod(dir.path().c_str(), 0700);
  tavo::test::SetEnv("XDG_CACHE_HOME", dir.path().c_str());
  cache_home_detail::ForgetMemos();
  char host[129] = {};
  ASSERT_EQ(gethostname(host, 128), 0);
  const std::string name = PatchDatabaseName();
  EXPECT_EQ(name, std::string("tavo.patchloc.db64.uid.") + host + "." + std::to_string(getuid()) +
                      "." + std::to_string(geteuid()));
  const std::string path = OpenPatchDatabase();
  EXPECT_EQ(path, dir.path() + "/tavo/" + name + "/persist");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  CodePatchRecordSet set = ThreeSites();
  const uint8_t identity[] = {'i', 'd', '-', '1'};
  EXPECT_EQ(LoadPatchRecordSet(identity, sizeof identity), nullptr);
  StorePatchRecordSet(set, identity, sizeof identity);
  std::unique_ptr<CodePatchRecordSet> stored(LoadPatchRecordSet(identity, sizeof identity));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->identity, std::vector<uint8_t>(identity, identity + sizeof identity));
  ASSERT_EQ(stored->sites.size(), 3u);
  EXPECT_EQ(stored->sites[2].offset, 0x402000u);
}

}  // namespace
