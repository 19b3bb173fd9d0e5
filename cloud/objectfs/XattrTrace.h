// The text of the POSIX attribute trace that setting "user.lv.posixAttrTrace"
// prints: where each entry's attributes in a folder came from. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "consolidation/AttributeRecordParsing.h"

// The bytes with '"', those below 0x20 and those above 0x7e as "\x%02x".
[[nodiscard]] std::string EscapeTraceText(const std::string& bytes);

// One object's record: its URI and, per input, the attributes it gave.
void DumpPosixMappingRecord(const consolidation::PosixMappingEntry& record, std::ostream& out);

// The whole block: the header with the counts, the objects, the errors.
[[nodiscard]] std::string PosixAttributeTraceText(const std::string& directory, size_t records,
                                                  size_t attributeRecords,
                                                  const consolidation::PosixMappingTrace& trace,
                                                  const consolidation::ErrorList& errors);
