// Hidden-folder locations, listing order, attribute entry copies, the
// sync-info record, listing threads, and the POSIX settings and defaults.
#include "metadata/MetadataHelpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "common/Blake3Hash.h"
#include "common/EnvMap.h"
#include "consolidation/AttributeObjectNames.h"
#include "metadata/AttributeCacheEntry.h"
#include "metadata/SyncInfoRecord.h"
#include "tests/metadata/MapTestUtil.h"

namespace {

const std::string M = kHiddenFolderMarker;

// Fills the fields directly, so these tests don't depend on a path parser. A prefix ends in a
// slash, and an empty name stands for the folder itself.
CLOUDURI Loc(const std::string& prefix, const std::string& name) {
  CLOUDURI u;
  u.bucket = "b";
  u.prefix = prefix;
  u.name = name;
  u.scheme = "s3";
  return u;
}

TEST(MetadataHelpers, HiddenFolderLocations) {
  // An entry's attributes lie in the hidden folder of the folder that contains it. For file a/b/f
  // that is a/b/, but for the folder a/b/ itself it is the parent a/. At the top the prefix "/"
  // becomes empty, so the key has no leading slash.
  struct Case {
    const char* prefix;
    const char* name;
    std::string hidden, single;
  } cases[] = {
      {"/", "f", M + "/", M + "/S/"},
      {"a/b/", "f", "a/b/" + M + "/", "a/b/" + M + "/S/"},
      {"a/b/", "", "a/" + M + "/", "a/" + M + "/S/"},
      {"a/", "", M + "/", M + "/S/"},
      {"d/", "", M + "/", M + "/S/"},
      {"/", "", M + "/", M + "/S/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + "|" + c.name);
    CLOUDURI h = MakeHiddenFolderUri(Loc(c.prefix, c.name));
    EXPECT_EQ(h.prefix, c.hidden);
    EXPECT_EQ(h.name, "");
    EXPECT_EQ(h.bucket, "b");
    CLOUDURI s = MakeSingleAttributeUri(Loc(c.prefix, c.name), "attr", false);
    EXPECT_EQ(s.prefix, c.single);
    EXPECT_EQ(s.name, "attr");
  }
}

// A lookup of one path lists its name's folder and its digest folder; the
// chunks of a long record are filed under the digest. The digest form was
// the name itself, so the chunks were never listed and the record was lost.
TEST(MetadataHelpers, LongRecordObjectsLieInTheFoldersALookupLists) {
  for (const std::string& name : {std::string("l"), std::string(200, 'n')}) {
    SCOPED_TRACE(name.size());
    const CLOUDURI loc = Loc("a/", name);
    const CLOUDURI plain = MakeSingleAttributeUri(loc, name, false);
    const CLOUDURI hashed = MakeSingleAttributeUri(loc, name, true);
    EXPECT_EQ(hashed.prefix, plain.prefix);
    // The digest form has a fixed length of eight characters, for the one-letter name as well as
    // the 200-letter one.
    EXPECT_EQ(hashed.name.size(), 8u);
    const std::vector<std::string> names =
        consolidation::BuildAttributeObjectNames("a/" + name, std::string(900, 't'), 1, 0, false, 247, 1024);
    // With a single object the loop would never check where the chunks go.
    ASSERT_GE(names.size(), 2u);
    for (const std::string& object : names) {
      // rfind from position 0 compares only the start of the string, so this is a prefix test.
      const bool underName = object.rfind(plain.prefix + plain.name + "/", 0) == 0;
      const bool underDigest = object.rfind(hashed.prefix + hashed.name + "/", 0) == 0;
      EXPECT_TRUE(underName || underDigest) << object;
      // The first object is recognised by its address, which works only because the loop takes the
      // names by reference.
      EXPECT_EQ(underDigest, &object != &names.front()) << object;  // the head under the name, chunks under the digest
    }
  }
}

TEST(MetadataHelpers, ListingOrderPutsDirectoriesFirst) {
  using CloudList::MakeTransportRecord;
  // The set treats two records as one entry when neither orders before the other, so the
  // comparator also decides what counts as a duplicate.
  std::set<CloudList::RecordPtr, ListingRecordOrder> group;
  auto fa = MakeTransportRecord('F', "s3://b/a", "a", "", 1, 1);
  group.insert(MakeTransportRecord('F', "s3://b/b", "b", "", 1, 1));
  group.insert(fa);
  group.insert(MakeTransportRecord('D', "s3://b/z/", "z/", "", 0, 0));
  group.insert(MakeTransportRecord('U', "s3://b/a", "a", "", 9, 9));  // the same entry as the 'F' a
  group.insert(MakeTransportRecord('F', "s3://b/ab", "ab", "", 1, 1));
  group.insert(MakeTransportRecord('F', "s3://b/\xC3\xA9", "\xC3\xA9", "", 1, 1));
  std::vector<std::string> names;
  for (const auto& r : group) names.push_back(std::string(1, r->kind) + r->name);
  // Six inserts leave five entries. The folder leads although z is the last letter, and its name
  // has lost the slash. The accented name comes last because its bytes compare as unsigned; as
  // signed chars they would be negative and sort first.
  EXPECT_EQ(names, (std::vector<std::string>{"Dz", "Fa", "Fab", "Fb", "F\xC3\xA9"}));
  EXPECT_EQ(*group.find(fa), fa);  // the first one inserted stays
  // Null orders before a record and never after it, which keeps the ordering strict.
  EXPECT_TRUE(ListingRecordLess(nullptr, fa));
  EXPECT_FALSE(ListingRecordLess(fa, nullptr));
}

TEST(MetadataHelpers, AttributeEntryAssignmentKeepsTheFileType) {
  AttributeCacheEntry stored;
  stored.mode = 0100644;
  AttributeCacheEntry change;
  change.mode = 0755;
  change.uid = 5;
  change.aclHash = "h";
  stored = change;
  // The change holds permission bits only, so the regular-file type 0100000 has to come from the
  // stored entry.
  EXPECT_EQ(stored.mode, 0100755);
  EXPECT_EQ(stored.uid, 5);
  EXPECT_EQ(stored.aclHash, "h");
  AttributeCacheEntry unset;
  unset.mode = -1;
  stored = unset;
  // -1 marks an unset mode and is copied whole; merging it with the old type bits would turn it
  // into a seemingly real mode.
  EXPECT_EQ(stored.mode, -1);
  // An unset destination has no type bits to keep.
  AttributeCacheEntry fresh;
  // Every bit of -1 is set, so taking type bits from it would give 0170755 here.
  fresh.mode = -1;
  fresh = change;
  EXPECT_EQ(fresh.mode, 0755);
  AttributeCacheEntry copy(change);  // copy construction takes the mode as it is
  EXPECT_EQ(copy.mode, 0755);
}

TEST(MetadataHelpers, SyncInfoMoveLeavesTheSourceEmpty) {
  SyncInfoRecord a, b;
  a.hashInput = "short";
  // A long string usually lives on the heap while a short one is kept inline, so the two fields
  // cover both ways a string is moved.
  a.seed = std::string(200, 's');
  b.hashInput = b.seed = "old";
  b.MoveAssign(a);
  EXPECT_EQ(b.hashInput, "short");
  EXPECT_EQ(b.seed, std::string(200, 's'));
  // The standard leaves a moved-from string's content unspecified, so emptiness is a promise of
  // MoveAssign and is checked for both fields.
  EXPECT_TRUE(a.hashInput.empty());
  EXPECT_TRUE(a.seed.empty());
}

TEST(MetadataHelpers, ListingThreadIsNamedAndBlocksSignals) {
  sigset_t before;
  // With a null set the call only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  // Linux limits a thread name to 15 characters and a terminator, and the read fails on a smaller
  // buffer.
  char name[16] = {};
  // Both flags start at the opposite of the expected value, so a body that never ran fails the
  // test.
  bool usr1Blocked = false, segvBlocked = true;
  std::thread t = StartListingThread("dir_list", [&] {
    pthread_getname_np(pthread_self(), name, sizeof name);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    usr1Blocked = sigismember(&mask, SIGUSR1) == 1;
    segvBlocked = sigismember(&mask, SIGSEGV) == 1;
  });
  // The thread writes to this function's locals by reference, so it must be joined before they are
  // read.
  t.join();
  EXPECT_STREQ(name, "dir_list");
  EXPECT_TRUE(usr1Blocked);
  // A fault signal raised while blocked would end the process without running its handler.
  EXPECT_FALSE(segvBlocked);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // A new thread inherits its creator's mask, so blocking may be done around the creation; the
  // caller must get its own mask back.
  EXPECT_EQ(sigismember(&after, SIGUSR1), sigismember(&before, SIGUSR1));
}

TEST(MetadataHelpers, PosixSwitchFromTheEnvironment) {
  struct Case {
    const char* value;
    int enabled;
  } cases[] = {{"Y", 1}, {"enabled", 1}, {"TRUE", 1}, {"1", 1}, {"on", 0}, {"no", 0},
               // Unset after a map read it set: nothing of the earlier map's switch stays.
               {"1", 1}, {nullptr, 0}};
  // The order matters for the last two cases: the switch is read as set, then the variable is
  // removed and a new map must report 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      SetEnvIfLoaded("TAVO_POSIX", c.value, 1);
    else
      UnsetEnvIfLoaded("TAVO_POSIX");
    // The map is built after the variable changes, so each case starts from a fresh map and its
    // own value.
    maptest::MapFixture f;
    (void)f.map.LoadPosixSettings();
    EXPECT_EQ(f.map.PosixEnabled(), c.enabled);
  }
  // The environment belongs to the whole process, so a leftover value would reach later tests.
  UnsetEnvIfLoaded("TAVO_POSIX");
}

TEST(MetadataHelpers, DefaultPermissions) {
  struct Case {
    Credentials::PosixMode posixMode;
    uint32_t type, want;
  } cases[] = {
      {Credentials::PosixMode::Enabled, S_IFREG, 0644},   {Credentials::PosixMode::Enabled, S_IFDIR, 0755},
      {Credentials::PosixMode::Disabled, S_IFREG, 0666},  {Credentials::PosixMode::Disabled, S_IFDIR, 0777},
      {Credentials::PosixMode::Enabled, S_IFLNK, 0777},
  };
  for (const auto& c : cases) {
    maptest::MapFixture f(c.posixMode);
    StatEntry st{};
    // The mode goes in with type bits only, and the call adds the permissions: S_IFREG becomes
    // S_IFREG | 0644 when POSIX is enabled.
    st.mode = c.type;
    st.mtimeSec = 77;
    // False says no attribute record was found; the defaults are filled in all the same. Change
    // and access time both take the modification time, 77.
    EXPECT_FALSE(f.map.GetOwnershipAndPermissions("s3://b/d/x", st, nullptr, c.type, false));
    EXPECT_EQ(st.mode, c.type | c.want) << static_cast<int>(c.posixMode) << " " << c.type;
    EXPECT_EQ(st.uid, getuid());
    EXPECT_EQ(st.ctimeSec, 77);
    EXPECT_EQ(st.atimeSec, 77);
  }
  // A bucket root never takes POSIX defaults.
  maptest::MapFixture f(Credentials::PosixMode::Enabled);
  StatEntry root{};
  root.mode = S_IFDIR;
  (void)f.map.GetOwnershipAndPermissions("s3://b/", root, nullptr, S_IFDIR, false);
  // POSIX is enabled here, yet the root gets 0777 and not the 0755 of other folders.
  EXPECT_EQ(root.mode, static_cast<uint32_t>(S_IFDIR | 0777));
}

TEST(MetadataHelpers, OwnershipFromTheAttributeRecord) {
  maptest::MapFixture f(Credentials::PosixMode::Enabled);
  AttributeCacheEntry a;
  a.uid = 1234;
  // -1 means the record holds no group, so the process's own group is expected below.
  a.gid = -1;
  a.mtimeSec = 500;
  a.ctimeSec = 900;
  a.mode = 0600;
  AttributeRecords records;
  const Blake3Digest16 d = Blake3Hash16(std::string("d/x"));
  // The key is the 16 raw digest bytes of "d/x", the path without scheme and bucket. The length is
  // passed explicitly because a digest may contain zero bytes.
  records[std::string(reinterpret_cast<const char*>(d.data()), d.size())] = a;
  StatEntry st{};
  st.mode = S_IFREG;
  st.mtimeSec = 100;
  EXPECT_TRUE(f.map.GetOwnershipAndPermissions("s3://b/d/x", st, &records, S_IFREG, false));
  EXPECT_EQ(st.uid, 1234u);
  EXPECT_EQ(st.gid, getgid());
  EXPECT_EQ(st.mtimeSec, 500);
  EXPECT_EQ(st.ctimeSec, 900);
  // The record sets no access time, so it follows the record's modification time, 500, and not the
  // object's 100.
  EXPECT_EQ(st.atimeSec, 500);
  EXPECT_EQ(st.mode, static_cast<uint32_t>(S_IFREG | 0600));
  StatEntry other{};
  other.mode = S_IFREG;
  // A table that lacks this path counts as no record, just like a null table.
  EXPECT_FALSE(f.map.GetOwnershipAndPermissions("s3://b/d/y", other, &records, S_IFREG, false));
}

}  // namespace
