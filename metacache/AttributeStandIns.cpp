#include "metacache/AttributeStandIns.h"

void ParseRecords(AttributeRecords&, IParseUri&, const CloudList::RecordList&, const CloudList::RecordList&,
                  CloudList::RecordList&, const std::string&) {}

bool GroupAttributeRecords(const CloudList::RecordList&, CloudList::RecordList&, bool, const std::string&) {
  return false;
}

std::vector<std::string> BuildAttributeObjectNames(const std::string&, const std::string*, const AttributeCacheEntry&,
                                                   int, int, bool, int, uint64_t) {
  return {};
}
