#include "metacache/AttributeStandIns.h"

void ParseRecords(AttributeRecords&, IParseUri&, const CloudList::RecordList&, const CloudList::RecordList&,
                  CloudList::RecordList&, const std::string&) {}

bool GroupAttributeRecords(const CloudList::RecordList&, CloudList::RecordList&, bool, const std::string&) {
  return false;
}

int AmbiguousMarkerResolution(const CLOUDURI&, IParseUri&, const CloudList::RecordList&, const CloudList::RecordList&,
                              std::vector<CLOUDURI>&, std::vector<std::string>&, int) {
  return 0;
}

int FilterDirectories(const CLOUDURI&, IParseUri&, std::vector<CLOUDURI>&, CloudList::RecordList&,
                      const CloudList::RecordList&, const std::vector<std::string>&, const std::vector<std::string>&,
                      int) {
  return 0;
}

std::vector<std::string> BuildAttributeObjectNames(const std::string&, const std::string*, const AttributeCacheEntry&,
                                                   int, int, bool, int, uint64_t) {
  return {};
}
