// The change event's record, its parser's failures, its names and its text
// form.
#include "metadata/FileSyncEvent.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

// The loop variable is unsigned because a negative char would shift to a negative index into the
// digit table.
std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Gives the parser's message, or an empty string when the record parses, so a record that is
// wrongly accepted can't equal an expected error.
std::string ParseError(const std::string& record) {
  FileSyncEvent e;
  try {
    ParseFileSyncEvent(record, e);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(FileSyncEvent, RecordLayoutAndRoundTrip) {
  FileSyncEvent e(0x16, "hello", "", 42, 7, 9);
  std::string r = SerializeFileSyncEvent(e);
  ASSERT_EQ(r.size(), 32u);
  // Type 0x16 is created 0x02, modified time 0x04 and file size 0x10. After it come a two-byte
  // little-endian length, the name, and three eight-byte fields: 7 stored as 7000 (0x1b58), size
  // 42 unscaled, and 9 stored as 9000 (0x2328). That makes 1 + 2 + 5 + 24 = 32 bytes; the second
  // string is written only for a rename.
  EXPECT_EQ(Hex(r), "160500" + Hex("hello") + "581b000000000000" "2a00000000000000" "2823000000000000");
  FileSyncEvent back;
  ParseFileSyncEvent(r, back);
  EXPECT_EQ(back, e);

  // Negative times survive: both the scaling and its inverse are signed.
  FileSyncEvent negative(kEventModifiedTime, "f", "", 0, -5, -3);
  ParseFileSyncEvent(SerializeFileSyncEvent(negative), back);
  EXPECT_EQ(back.timestamp_, -5);
  EXPECT_EQ(back.event_created_timestamp_, -3);
}

TEST(FileSyncEvent, SpecialTypesOnTheWire) {
  FileSyncEvent back;
  // COMPLETED never travels.
  std::string created = SerializeFileSyncEvent(FileSyncEvent(0x82, "f", "", ~0ull, 0, 5));
  EXPECT_EQ(static_cast<uint8_t>(created[0]), 0x02);
  ParseFileSyncEvent(created, back);
  EXPECT_EQ(back.event_, kEventCreated);

  std::string multiple = SerializeFileSyncEvent(FileSyncEvent(kEventMultipleChanges, "/dir", "", 0, 99, 5));
  // The size and time bits are set in 7f, yet only the name and the creation time follow (5 as
  // 5000, 0x1388). The 99 is therefore lost and reads back as 0.
  EXPECT_EQ(Hex(multiple), "7f0400" + Hex("/dir") + "8813000000000000");
  ParseFileSyncEvent(multiple, back);
  EXPECT_EQ(back.event_, kEventMultipleChanges);
  EXPECT_EQ(back.arg1_, "/dir");
  EXPECT_EQ(back.event_created_timestamp_, 5);
  EXPECT_EQ(back.timestamp_, 0);

  // A lone zero byte is a complete record of the empty type, with no length or times expected
  // after it.
  ParseFileSyncEvent(std::string(1, '\0'), back);
  EXPECT_EQ(back.event_, 0);

  FileSyncEvent rename(kEventRename, "old", "s3://b/new", ~0ull, 0, 4);
  ParseFileSyncEvent(SerializeFileSyncEvent(rename), back);
  EXPECT_EQ(back.arg2_, "s3://b/new");
}

TEST(FileSyncEvent, ShortRecordsNameWhatIsMissing) {
  // The first string ends at byte 5, the second length at 7 and the second string at 11, so cuts
  // at 6 and 9 fall inside the second length and the second string.
  const std::string rename = SerializeFileSyncEvent(FileSyncEvent(kEventRename, "ab", "cdef", ~0ull, 0, 1));
  const std::string all = SerializeFileSyncEvent(FileSyncEvent(0x1E, "ab", "", 3, 2, 1));
  struct {
    // Records with zero bytes are built with an explicit length, as a plain literal would end at
    // the first zero.
    std::string record;
    const char* error;
  } cases[] = {
      {"", "Event malformed 0"},
      {std::string("\x02\x00", 2), "Event malormed 1"},
      {std::string("\x02\x05\x00" "ab", 5), "Event malformed 2"},
      {rename.substr(0, 6), "Event malformed 3"},
      {rename.substr(0, 9), "Event malformed 4"},
      {rename.substr(0, rename.size() - 1), "Event malformed 7"},
      {all.substr(0, 5 + 7), "Event malformed 5"},
      {all.substr(0, 5 + 8 + 7), "Event malformed 6"},
      {all.substr(0, all.size() - 1), "Event malformed 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.record), c.error) << Hex(c.record);
  // A summary too short for its parts keeps them empty instead.
  FileSyncEvent back;
  // The length claims nine bytes and none follow, but this type must not throw.
  ParseFileSyncEvent(std::string("\x7f\x09\x00", 3), back);
  EXPECT_EQ(back.event_, kEventMultipleChanges);
  EXPECT_EQ(back.arg1_, "");
}

TEST(FileSyncEvent, TypeNames) {
  // Names run from the lowest bit up: 0x92 is 0x02, 0x10 and 0x80. 0x03 and 0xFF are matched as
  // whole values first, otherwise 0x03 would read as DELETED|CREATED.
  struct {
    uint8_t type;
    const char* name;
  } cases[] = {
      {0x00, "EMPTY"}, {0x40, "IS_DIR"}, {0x03, "RENAME"}, {0xFF, "MULTIPLE_CHANGES"},
      {0x44, "MODIFIED_TIME|IS_DIR"}, {0x92, "CREATED|FILESIZE|COMPLETED"},
      {0x29, "DELETED|CREATION_TIME|PERM_SECURITY"},
  };
  for (const auto& c : cases) EXPECT_EQ(EventTypeName(c.type), c.name) << int(c.type);
}

TEST(FileSyncEvent, TextForm) {
  std::ostringstream out;
  // Type and timestamp print in hex (255 as ff), the other numbers in decimal. The 10 appended
  // here would come out as "a" if the printer left the stream in hex.
  PrintFileSyncEvent(out, FileSyncEvent(0x56, "f", "", 26, 255, 17)) << 10;
  EXPECT_EQ(out.str(),
            "event: {\nevent_: 56 CREATED mtime filesize DIR\narg1_: 'f'\narg2_: ''\ntimestamp_: ff\n"
            "filesize_: 26\nevent_created_timestamp_: 17\n}\n10");
}

}  // namespace
