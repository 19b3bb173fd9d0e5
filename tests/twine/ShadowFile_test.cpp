// Shadow files: the creation sequence's byte layout and metadata, the
// readers' refusal of damaged shadows, header updates, URIs outside the
// cloud root, and copy-backs whose object disagrees with its size.
#include "twine/ShadowFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/twine/TwineFolder.h"
#include "twine/CopyBack.h"
#include "twine/LockBytes.h"

namespace tavo::test {
namespace {

// The length is passed because the header literals hold NUL bytes: built as a plain C string,
// "TTFS\x18\x00\x00\x00" would stop after 5 of its 8 bytes.
std::string Bytes(const void* data, size_t n) { return std::string(static_cast<const char*>(data), n); }

// Spells out the expected bytes lowest first, whatever the host's own order: 24 as uint16_t gives
// 0x18 0x00. The value is widened to uint64_t before the shift, so a signed T is shifted as
// unsigned, and sizeof(T) sets how many bytes come out.
template <typename T>
std::string LittleEndian(T value) {
  std::string out;
  for (size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff);
  return out;
}

TEST(ShadowFile, MigrationLeavesAByteExactShadowWithTheFilesStatus) {
  TwineFolder folder;
  ASSERT_EQ(mkdir(folder.Path("d").c_str(), 0755), 0);
  WriteFileText(folder.Path("d/a.txt"), "hello twine");
  ASSERT_EQ(chmod(folder.Path("d/a.txt").c_str(), 0640), 0);
  // utimensat takes the access time first, then the modification time. All four numbers differ, so
  // swapped times or lost nanoseconds would show below.
  struct timespec times[2] = {{1000, 111}, {2000, 222}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.Path("d/a.txt").c_str(), times, 0), 0);
  struct stat before;
  ASSERT_EQ(stat(folder.Path("d/a.txt").c_str(), &before), 0);
  const std::string uri = folder.cloudRoot() + "d/1700000000.a.txt";
  // The object's URI lies in a folder d below the cloud root, so that folder is made there before
  // the migration writes to it.
  ASSERT_EQ(folder.cloud().mkdir(twine::CloudPathOf(folder.cloudRoot() + "d").c_str(), 0755), 0);

  ASSERT_TRUE(twine::MigrateFileToObject(folder.Path("d/a.txt"), uri, folder.cloud())) << errno;

  const std::string shadow = folder.Shadow("d/a.txt");
  // before any read of the shadow moves its access time
  struct stat st;
  EXPECT_NE(lstat(folder.Path("d/a.txt").c_str(), &st), 0);
  ASSERT_EQ(lstat(shadow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, before.st_mode);  // the file's mode, not a mode any user may write
  EXPECT_EQ(st.st_uid, before.st_uid);
  EXPECT_EQ(st.st_gid, before.st_gid);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 222);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  // The marker goes before the last path component, not before the whole path. The literal is
  // split because a hex escape takes every hex digit that follows, and the "a" of "a.txt" would be
  // read as part of \x80.
  EXPECT_EQ(shadow, folder.Path("d/") + "\x2E\xF3\xBB\xBE\x80" + "a.txt");
  std::string raw = ReadFileText(shadow);
  // A header of 24 bytes, the URI, and one closing NUL. In the header the magic is at 0, the
  // header's length at 4, a reserved field at 6, the mode at 8 and the size at 16.
  ASSERT_EQ(raw.size(), 24 + uri.size() + 1);
  EXPECT_EQ(raw.substr(0, 4), "TTFS");
  EXPECT_EQ(raw.substr(4, 2), LittleEndian<uint16_t>(24));
  EXPECT_EQ(raw.substr(6, 2), LittleEndian<uint16_t>(0));
  EXPECT_EQ(raw.substr(8, 4), LittleEndian<uint32_t>(S_IFREG | 0640));
  // The size of the migrated data, here the 11 characters of "hello twine", not the size of the
  // shadow itself.
  EXPECT_EQ(raw.substr(16, 8), LittleEndian<int64_t>(11));
  // The NUL is added as a counted string, since a "\0" literal would convert to an empty string
  // and the check would miss the terminator.
  EXPECT_EQ(raw.substr(24), uri + std::string(1, '\0'));
  EXPECT_EQ(twine::ReadShadowUri(shadow), uri);

  EXPECT_EQ(folder.Content("d/a.txt"), "hello twine");
  EXPECT_EQ(TwineFolder::Names(folder.Path("d")), std::set<std::string>{"\x2E\xF3\xBB\xBE\x80" "a.txt"});
}

// A file another process uses holds lock bytes on it: the migration must
// leave it alone, with no object and no temporary behind.
TEST(ShadowFile, MigrationOfAFileInUseLeavesEverythingAsItWas) {
  TwineFolder folder;
  WriteFileText(folder.Path("busy"), "in use");
  // This descriptor stands in for the other process and must stay open until the checks are done,
  // because closing it gives up the lock that the migration has to meet.
  int user = open(folder.Path("busy").c_str(), O_RDONLY);
  ASSERT_GE(user, 0);
  ASSERT_TRUE(twine::LockRange(user, twine::kReaderByte, twine::kReaderByte, false, true));

  EXPECT_FALSE(twine::MigrateFileToObject(folder.Path("busy"), folder.UriFor("busy"), folder.cloud()));
  // Checked before the directory listings below, whose own system calls may change errno.
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(TwineFolder::Names(folder.root()), std::set<std::string>{"busy"});
  EXPECT_TRUE(TwineFolder::Names(folder.cloudDir()).empty());
  close(user);
}

TEST(ShadowFile, ReadersTakeOnlyWholeHeadersAndTheUriBeforeItsNul) {
  TwineFolder folder;
  // \x18 is 24, the header's length, in its low byte. The 8 bytes here and 16 zeros for mode,
  // padding and size make up those 24.
  const std::string header = Bytes("TTFS\x18\x00\x00\x00", 8) + std::string(16, '\0');
  struct {
    const char* what;
    std::string content;
    std::string uri;
  } cases[] = {
      {"header only", header, ""},
      {"URI and NUL", header + "s3://b/k" + std::string(1, '\0') + "junk", "s3://b/k"},
      {"no NUL", header + "s3://b/k", "s3://b/k"},
      {"reserved bytes set", Bytes("TTFS\x18\x00\x7f\x7f", 8) + std::string(16, '\0') + "s3://b/r", "s3://b/r"},
      {"other magic", Bytes("TTFX\x18\x00\x00\x00", 8) + std::string(16, '\0') + "s3://b/k", ""},
      {"other header length", Bytes("TTFS\x19\x00\x00\x00", 8) + std::string(16, '\0') + "s3://b/k", ""},
      {"short header", "TTFS", ""},
      {"a file's raw data under the shadow's name", "plain bytes of a file that are no shadow at all", ""},
  };
  // An empty result is how the reader reports a refusal, so the damaged headers that are followed
  // by a URI must give "" and not that URI.
  for (const auto& c : cases) {
    WriteFileText(folder.Shadow("f"), c.content);
    EXPECT_EQ(twine::ReadShadowUri(folder.Shadow("f")), c.uri) << c.what;
  }
  // With no NUL in 5000 bytes the reader has to stop by its own limit: it returns the first 4096
  // and does not refuse the shadow.
  std::string big = header + std::string(5000, 'u');
  WriteFileText(folder.Shadow("f"), big);
  EXPECT_EQ(twine::ReadShadowUri(folder.Shadow("f")).size(), 4096u);
}

// A shadow may be rewritten by anyone who can write it: its URI must not
// steer reads or removals outside the folder's cloud root.
TEST(ShadowFile, UrisOutsideTheCloudRootAreRefused) {
  TwineFolder folder;
  auto manager = folder.Manager(false, false);
  const std::string header = Bytes("TTFS\x18\x00\x00\x00", 8) + std::string(16, '\0');
  // The cases with ".." and "." begin with the cloud root, so comparing prefixes alone would
  // accept them. The bare root is refused too, as it names no object.
  struct {
    std::string uri;
    bool accepted;
  } cases[] = {
      {folder.cloudRoot() + "1.f", true},
      {folder.cloudRoot() + "sub/1.f", true},
      {"testLocal://?/etc/passwd", false},
      {folder.cloudRoot() + "../escape", false},
      {folder.cloudRoot() + "a/./b", false},
      {folder.cloudRoot(), false},
      {"s3://other-bucket/1.f", false},
  };
  for (const auto& c : cases) {
    WriteFileText(folder.Shadow("f"), header + c.uri + std::string(1, '\0'));
    EXPECT_EQ(manager->CloudFromPath(folder.Path("f")), c.accepted ? c.uri : "") << c.uri;
  }
}

TEST(ShadowFile, HeaderUpdatesChangeOnlyWhatIsAskedAndRefuseOtherMagic) {
  TwineFolder folder;
  auto manager = folder.Manager(false, false);
  std::string uri = folder.Migrated("f", "0123456789", 0600);
  ASSERT_FALSE(uri.empty());
  const std::string shadow = folder.Shadow("f");
  // padding and reserved set, so that an update shows whether it keeps them
  std::string raw = ReadFileText(shadow);
  raw.replace(6, 2, "\x05\x06");
  raw.replace(12, 4, "PADS");
  WriteFileText(shadow, raw);
  // A modification time of 100 s marks the shadow as untouched: a write moves it to the present,
  // while reading leaves it alone.
  struct timespec old[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, shadow.c_str(), old, 0), 0);

  // The cases run in order on one shadow, and each starts from what the last one left: "a new
  // mode" expects size 4 because "a new size" stored it. A request of -1 keeps the stored field.
  // Asking for the stored size 10 succeeds without a write.
  struct {
    const char* what;
    int32_t mode;
    int64_t size;
    bool result;
    int32_t storedMode;
    int64_t storedSize;
    bool written;
  } cases[] = {
      {"nothing to change", -1, 10, true, S_IFREG | 0600, 10, false},
      {"size and mode kept", -1, -1, true, S_IFREG | 0600, 10, false},
      {"a new size", -1, 4, true, S_IFREG | 0600, 4, true},
      {"a new mode", S_IFREG | 0644, -1, true, S_IFREG | 0644, 4, true},
  };
  for (const auto& c : cases) {
    // Set again for each case, so that an earlier case's write is not taken for this one's.
    ASSERT_EQ(utimensat(AT_FDCWD, shadow.c_str(), old, 0), 0);
    twine::ShadowStruct request = twine::MakeShadowStruct(c.mode, c.size);
    EXPECT_EQ(manager->UpdateShadowStruct(folder.Path("f"), request), c.result) << c.what;
    std::string now = ReadFileText(shadow);
    int32_t mode;
    int64_t size;
    // Copied out with memcpy because the string's bytes at offsets 8 and 16 need not be aligned
    // for these types.
    std::memcpy(&mode, now.data() + 8, 4);
    std::memcpy(&size, now.data() + 16, 8);
    EXPECT_EQ(mode, c.storedMode) << c.what;
    EXPECT_EQ(size, c.storedSize) << c.what;
    EXPECT_EQ(now.substr(6, 2), "\x05\x06") << c.what;
    EXPECT_EQ(now.substr(12, 4), "PADS") << c.what;
    EXPECT_EQ(now.substr(24), uri + std::string(1, '\0')) << c.what;
    struct stat st;
    ASSERT_EQ(stat(shadow.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec != 100, c.written) << c.what;
  }

  std::string damaged = ReadFileText(shadow);
  // The last letter of the magic, so "TTFS" becomes "TTFX" and the rest of the header stays valid.
  damaged[3] = 'X';
  WriteFileText(shadow, damaged);
  // 99 differs from the stored size 4, so with a good magic this request would have been written.
  // The refusal must return false and leave every byte as it was.
  EXPECT_FALSE(manager->UpdateShadowStruct(folder.Path("f"), twine::MakeShadowStruct(-1, 99)));
  EXPECT_EQ(ReadFileText(shadow), damaged);
}

// The object's stat reports a size its bytes do not have.
class MisreportingCloud : public TestWrapLocalClientFS {
 public:
  explicit MisreportingCloud(int64_t delta) : delta_(delta) {}
  // Only the reported size is shifted; the object's bytes are still read through the inherited
  // functions, so the two disagree by delta.
  int stat(const char* path, struct stat* st, bool follow, bool* flag) override {
    int rc = TestWrapLocalClientFS::stat(path, st, follow, flag);
    st->st_size += delta_;
    return rc;
  }

 private:
  int64_t delta_;
};

TEST(ShadowFile, CopyBackOfAnObjectShorterOrLongerThanReportedChangesNothing) {
  // "object bytes" has 12 characters. A delta of -1 reports 11, so the object runs on past its
  // size; a delta of 1 reports 13, so it ends early.
  for (int64_t delta : {-1, 1}) {
    TwineFolder folder;
    std::string uri = folder.Migrated("f", "object bytes");
    ASSERT_FALSE(uri.empty());
    // Made after the migration, which went through the folder's own cloud, so that only the
    // copy-back sees the wrong size.
    MisreportingCloud cloud(delta);
    struct stat saved;
    ASSERT_EQ(stat(folder.Shadow("f").c_str(), &saved), 0);
    std::set<std::string> before = TwineFolder::Names(folder.root());

    EXPECT_FALSE(twine::CopyObjectToFile(cloud, uri, folder.Path("f"), saved)) << delta;
    // The same set of names means that neither a local file nor a temporary was left, and that the
    // shadow is still there to read the object through.
    EXPECT_EQ(TwineFolder::Names(folder.root()), before) << delta;
    EXPECT_EQ(folder.Content("f"), "object bytes");
  }
}

// The copy-back's temporary once was "<name>.migrate", so a user's own
// file of that name was truncated and then renamed over the file.
TEST(ShadowFile, CopyBackRestoresBytesAndStatusAndLeavesAUsersFileAlone) {
  TwineFolder folder;
  WriteFileText(folder.Path("f.migrate"), "the user's own file");
  std::string uri = folder.Migrated("f", "object bytes", 0604);
  ASSERT_FALSE(uri.empty());
  // The shadow carries the mode and times of the file it replaced, so its status is what the
  // copy-back puts on the restored file.
  struct stat saved;
  ASSERT_EQ(stat(folder.Shadow("f").c_str(), &saved), 0);

  ASSERT_TRUE(twine::CopyObjectToFile(folder.cloud(), uri, folder.Path("f"), saved));
  EXPECT_EQ(ReadFileText(folder.Path("f")), "object bytes");
  EXPECT_EQ(ReadFileText(folder.Path("f.migrate")), "the user's own file");
  struct stat st;
  ASSERT_EQ(lstat(folder.Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0604);
  EXPECT_EQ(st.st_mtim.tv_sec, saved.st_mtim.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, saved.st_mtim.tv_nsec);
  // The copy-back itself does not remove the shadow. A temporary left behind would be a fourth
  // name.
  EXPECT_EQ(TwineFolder::Names(folder.root()).size(), 3u);  // f, f.migrate and the shadow
}

}  // namespace
}  // namespace tavo::test
