#include "metacache/AttributeStandIns.h"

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
