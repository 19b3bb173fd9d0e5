#include "cloud/objectfs/XattrTrace.h"

#include <cstdio>
#include <sstream>

std::string EscapeTraceText(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte < 0x20 || byte > 0x7e) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

const char* SourceTypeName(int32_t type) {
  static const char* const kNames[] = {"SINGLE",        "SINGLE_PART",       "PARTIAL",
                                       "PARTIAL_PART",  "CONSOLIDATED",      "CONSOLIDATED_PART"};
  return type >= 0 && type < 6 ? kNames[type] : nullptr;
}

std::string Quoted(const std::string& bytes) { return "\"" + EscapeTraceText(bytes) + "\""; }

}  // namespace

void DumpPosixMappingRecord(const consolidation::PosixMappingEntry& record, std::ostream& out) {
  out << "  - uri: " << Quoted(record.uri) << std::endl;
  out << "    inputs:" << std::endl;
  for (const consolidation::ConsolidationRecord& input : record.inputs) {
    const AttributeCacheEntry& e = input.entry;
    out << "     - source_type: ";
    if (const char* name = SourceTypeName(input.source_type)) out << '"' << name << '"';
    out << std::endl;
    out << "       attributes:" << std::endl;
    out << "         mask: 0x" << std::hex << static_cast<unsigned>(e.presence) << std::dec << std::endl;
    out << "         timestamp_nsec: " << e.changedNs << std::endl;
    out << "         record_hash: " << Quoted(e.key) << std::endl;
    out << "         acl_hash: " << Quoted(e.aclHash) << std::endl;
    out << "         default_acl_hash: " << Quoted(e.defaultAclHash) << std::endl;
    out << "         location_id: " << e.locationId << std::endl;
    out << "         persisted: " << e.writeState << std::endl;
    out << "         cloud_metadata_written: " << static_cast<int>(e.cloudMetadataWritten != 0) << std::endl;
    out << "         st_mode: 0" << std::oct << static_cast<uint32_t>(e.mode) << std::dec << std::endl;
    out << "         st_uid: " << static_cast<uint32_t>(e.uid) << std::endl;
    out << "         st_gid: " << static_cast<uint32_t>(e.gid) << std::endl;
    out << "         st_atim: " << e.atimeSec << "." << e.atimeNsec << std::endl;
    out << "         st_mtim: " << e.mtimeSec << "." << e.mtimeNsec << std::endl;
    out << "         st_ctim: " << e.ctimeSec << "." << e.ctimeNsec << std::endl;
    out << "         sources:" << std::endl;
    for (const std::string& source : input.sources) out << "         - " << Quoted(source) << std::endl;
  }
}

std::string PosixAttributeTraceText(const std::string& directory, size_t records, size_t attributeRecords,
                                    const consolidation::PosixMappingTrace& trace,
                                    const consolidation::ErrorList& errors) {
  std::ostringstream out;
  out << "posix_mappings:\n  directory: " << directory << "\n  records: " << records
      << "\n  attribute_records: " << attributeRecords << "\n";
  if (!trace.empty()) out << "  objects:\n";
  for (const auto& [hash, record] : trace) {
    std::ostringstream one;
    DumpPosixMappingRecord(record, one);
    out << one.str() << "\n";
  }
  if (!errors.empty()) {
    out << "ERRORS: " << errors.size() << "\n";
    for (const auto& [first, second] : errors) out << "  - \"" << second << " : " << EscapeTraceText(first) << "\"\n";
  }
  return out.str();
}
