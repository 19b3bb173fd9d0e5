/*
 * Tests how an rsync file list is read into rooted, sorted entries and how local paths below a
 * mount point are mapped to cloud paths. The fixture writes each list to a temporary file, because
 * the reader takes a file name. The reader returns the number of entries, or -1 when the list
 * cannot be opened.
 */
#include "interpose/context/readahead/ReadAheadBatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

class RsyncListTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // reader opens the file. Each call overwrites the previous text.
  std::string Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  void TearDown() override { std::filesystem::remove(path_); }
  // The process id keeps test processes running side by side from sharing one file.
  std::string path_ = (std::filesystem::temp_directory_path() / ("rsync-list-" + std::to_string(getpid()))).string();
};

// The string with NULs needs its explicit length of 8, as a plain literal would end at the first
// NUL.
TEST_F(RsyncListTest, EntriesKeepTheirNamesAndComeOutFilesBeforeSubfolders) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"x\nd/y\n", {"/x", "/d/y"}},
      {"./x\n./d/y\n", {"/x", "/d/y"}},
      {"/d/y\n/x", {"/x", "/d/y"}},  // no final newline
      {std::string("b\0a\0d/c\0", 8), {"/a", "/b", "/d/c"}},  // NUL-separated
      {"\n\nd//e/f\n", {"/d/e/f"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    EXPECT_EQ(ReadRsyncFileList(Write(c.text), out), static_cast<int>(c.expected.size()));
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(RsyncListTest, ALongEntryIsSkippedAndAMissingListFails) {
  std::vector<std::string> out;
  EXPECT_EQ(ReadRsyncFileList(Write("a\n" + std::string(1100, 'z') + "\nb\n"), out), 2);
  EXPECT_EQ(out, (std::vector<std::string>{"/a", "/b"}));
  out.clear();
  // An entry split across two 16384-byte blocks is read whole.
  std::string text = std::string(16380, 'q') + "\n" + "split/name\n";
  // The first entry and its newline fill 16381 bytes, so "spl" ends the first block and the rest
  // of the name starts the second.
  EXPECT_EQ(ReadRsyncFileList(Write(text), out), 1);  // the first is too long
  EXPECT_EQ(out, (std::vector<std::string>{"/split/name"}));
  EXPECT_EQ(ReadRsyncFileList("/nonexistent/list", out), -1);
}

// A match must end at a slash or at the end of the path: "/mx/f" begins with the text "/m" but is
// not below it.
TEST(MountPathTest, OnlyTheMountPointAndWhatIsBelowItMap) {
  struct Case {
    const char* path;
    const char* mapped;
  } cases[] = {
      {"/m/src", "s3://b/base/src"},
      {"/m", "s3://b/base"},
      {"/mx/f", "/mx/f"},
      {"/other", "/other"},
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    MapMountPath(p, "/m", "s3://b/base");
    EXPECT_EQ(p, c.mapped);
  }
  EXPECT_FALSE(IsBelowMountPoint("/mx", "/m"));
  EXPECT_TRUE(IsBelowMountPoint("/m/", "/m"));
}

}  // namespace
