/*
 * Answers each call with an empty list and reads none of its arguments.
 */
#include "metacache/AttributeStandIns.h"

std::vector<std::string> BuildAttributeObjectNames(const std::string&, const std::string*, const AttributeCacheEntry&,
                                                   int, int, bool, int, uint64_t) {
  return {};
}
