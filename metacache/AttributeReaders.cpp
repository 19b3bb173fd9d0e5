/*
 * Adapts the consolidation readers to the cache's record lists. Each function has its reader fill
 * a fresh vector and then appends that vector to the caller's links, so links gathered earlier
 * survive.
 */
#include "metacache/AttributeReaders.h"

#include <map>

#include "consolidation/AttributeRecordParsing.h"
#include "consolidation/LinkRecordGrouping.h"

void ParseRecords(AttributeRecords& attributes, IParseUri& parser, const CloudList::RecordList& hiddenRecords,
                  const CloudList::RecordList& children, CloudList::RecordList& links, const std::string& dummyPath) {
  std::map<std::string, std::string> aclTexts;  // this cache keeps no ACL texts
  consolidation::RecordVector found;
  attributes = consolidation::ParseRecords(parser, hiddenRecords, children, aclTexts, found, dummyPath, nullptr,
                                           nullptr);
  links.insert(links.end(), found.begin(), found.end());
}

bool GroupAttributeRecords(const CloudList::RecordList& listed, CloudList::RecordList& links,
                           const std::string& path) {
  consolidation::RecordVector found;
  // The answer is the reader's own result; links left by earlier calls have no part in it.
  const bool any = consolidation::GroupAttributeRecords(listed, found, 0, path);
  links.insert(links.end(), found.begin(), found.end());
  return any;
}
