// The text the POSIX attribute trace prints: one record's layout, the
// header, the error lines and the escapes of both.
#include <gtest/gtest.h>

#include <sstream>

#include "cloud/objectfs/XattrTrace.h"

namespace {

// Fills one mapping record with a single partial input, prints it into a string stream and looks
// for the text of each field, then compares the whole output of PosixAttributeTraceText once
// without and once with an error.
TEST(PosixAttributeTrace, RecordLayoutAndEscapes) {
  consolidation::PosixMappingEntry record;
  record.uri = "s3://b/d/\"f\"";
  consolidation::ConsolidationRecord input;
  input.source_type = consolidation::kSourcePartial;
  input.entry.presence = 0x5c;
  // The literal is in two pieces because a hex escape takes every hex digit that follows: joined,
  // \x22A would be one escape too large for a char.
  input.entry.aclHash = std::string("\x01\x22" "A");
  input.entry.mode = 0100644;
  input.entry.mtimeSec = 12;
  input.entry.mtimeNsec = 5;
  input.sources = {"s3://b/d/x"};
  record.inputs.push_back(input);
  std::ostringstream out;
  DumpPosixMappingRecord(record, out);
  const std::string text = out.str();
  EXPECT_EQ(text.find("  - uri: \"s3://b/d/\\x22f\\x22\"\n    inputs:\n     - source_type: \"PARTIAL\"\n"
                      "       attributes:\n         mask: 0x5c\n"),
            0u)
      << text;
  EXPECT_NE(text.find("         acl_hash: \"\\x01\\x22A\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("         st_mode: 0100644\n"), std::string::npos) << text;
  // The nanoseconds follow the dot unpadded: 12 s and 5 ns print as 12.5.
  EXPECT_NE(text.find("         st_mtim: 12.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("         sources:\n         - \"s3://b/d/x\"\n"), std::string::npos) << text;

  EXPECT_EQ(PosixAttributeTraceText("s3://b/d/", 0, 0, {}, {}),
            "posix_mappings:\n  directory: s3://b/d/\n  records: 0\n  attribute_records: 0\n");
  EXPECT_EQ(PosixAttributeTraceText("s3://b/d/", 2, 1, {}, {{"bad\x01", "undecodable"}}),
            "posix_mappings:\n  directory: s3://b/d/\n  records: 2\n  attribute_records: 1\n"
            "ERRORS: 1\n  - \"undecodable : bad\\x01\"\n");
}

}  // namespace
