// Hard-link records: one name of a hard-linked file is the original and
// lists every other name (its back links, relative to the names' common
// prefix); every other name points at the original. Each rebuilt record is
// sized exactly for its link data.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/CloudLog.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "metadata/DirRecordCopy.h"

namespace {

// Keeps hard-link records consistent inside write transactions on the shared store. A record is
// first turned into an original with an empty back-link list, names are then added to or removed
// from that list, and the original's role can pass to another name. The first two steps build a
// replacement record with CopyRecordWithLinkData and put it under the same key, while the move
// writes entries through JustAddFileEntry and deletes the old name last. Changing the list or
// moving the role requires a record already flagged as original.
std::string LinkTargetOf(const SpDirRecord* r) {
  const char* t = r->LinkTarget();
  return t ? t : "";
}

// Accepts null, so a failed GetRecord can be passed straight in and counts as not an original.
bool IsOriginal(const SpDirRecord* r) { return r && (r->Flags() & kSpHardOriginal); }

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

CloudList::TransportTime TimeOf(int64_t sec, int64_t nsec) { return {sec, nsec}; }

}  // namespace

bool CommonCacheMetadataMap::ConvertEntryToHardLinkOriginal(uint64_t transId, const std::string& path,
                                                            uint64_t linkKey) {
  MapTransaction t(Store(), transId, "ConvertEntryToHardLinkOriginal", kOriginListing);
  if (!t.Open()) return false;
  const SpKey128 key = RecordKey(path, "ConvertEntryToHardLinkOriginal");
  const SpDirRecord* r = t.session.GetRecord(key);
  if (!r) return false;
  // Repeating the conversion succeeds without a write; the stored link key and back links stay as
  // they are, whatever linkKey was passed.
  if (IsOriginal(r)) return true;
  // A hard-linked symbolic link keeps its own target.
  const std::string target = (r->Flags() & kSpSymlink) ? LinkTargetOf(r) : "";
  SpDirRecordPtr built = CopyRecordWithLinkData(t.session.TransId(), r, r->Path(), r->Target(), target, {});
  if (!built) return false;
  // The old flags are kept and the two link bits added, so a symbolic link stays marked as one.
  built->detailLevel = r->Flags() | kSpHardlink | kSpHardOriginal;
  built->stat.linkKey = linkKey;
  built->SetExpiry(r->Expiry());
  if (!t.Put(key, built.get())) return false;
  // The read-back only checks the stored record; the result is true even if nothing is found.
  if (const SpDirRecord* back = t.session.GetRecord(key)) back->verify("ConvertEntryToHardLinkOriginal read-back", key);
  return true;
}

// Returns the number of back links after the call. Zero stands for a failure as well as for a list
// that has just become empty.
int CommonCacheMetadataMap::AddHardOriginalBackLink(uint64_t transId, const std::string& original,
                                                    const std::string& backLink, bool remove) {
  MapTransaction t(Store(), transId, "AddHardOriginalBackLink", kOriginListing);
  if (!t.Open()) return 0;
  const SpKey128 key = RecordKey(original, "AddHardOriginalBackLink");
  const SpDirRecord* r = t.session.GetRecord(key);
  if (!IsOriginal(r)) return 0;
  std::vector<std::string> links = r->BackLinks();
  const auto it = std::find(links.begin(), links.end(), backLink);
  const bool present = it != links.end();
  // Adding a name already listed, or removing one that is not, returns the current count without
  // rebuilding the record.
  if (present == !remove) return static_cast<int>(links.size());  // nothing to change
  if (present)
    links.erase(it);
  else
    links.push_back(backLink);
  SpDirRecordPtr built =
      CopyRecordWithLinkData(t.session.TransId(), r, r->Path(), r->Target(), LinkTargetOf(r), links);
  if (!built) return 0;
  // The flags are carried over whole, so the record remains an original even when its last back
  // link is removed.
  built->detailLevel = r->Flags();
  built->SetExpiry(r->Expiry());
  if (!t.Put(key, built.get())) return 0;
  return static_cast<int>(links.size());
}

bool CommonCacheMetadataMap::MoveHardlinkOriginalEntry(uint64_t transId, const std::string& oldOriginal,
                                                       const std::string& newOriginal, size_t prefixLength,
                                                       const std::vector<std::string>& expectedBackLinks,
                                                       const std::string& linkTarget, uint64_t linkKey) {
  // Checked first because substr throws when its start lies beyond the end of the string.
  if (prefixLength > newOriginal.size() || prefixLength > oldOriginal.size()) return false;
  MapTransaction t(Store(), transId, "MoveHardlinkOriginalEntry", kOriginListing);
  if (!t.Open()) return false;
  const SpDirRecord* r = t.session.GetRecord(RecordKey(oldOriginal, "MoveHardlinkOriginalEntry"));
  // Links changed since the caller looked: theirs would be overwritten.
  if (!IsOriginal(r) || StringListsDiffer(r->BackLinks(), expectedBackLinks)) return false;
  const bool isSymlink = r->Flags() & kSpSymlink;
  // Copied by value, since the adds and the deletion below change the store and r should not be
  // relied on after them.
  const StatEntry st = r->stat;

  const std::string prefix = oldOriginal.substr(0, prefixLength);
  const std::string newRelative = newOriginal.substr(prefixLength);
  std::vector<std::string> remaining;
  for (const std::string& name : expectedBackLinks) {
    const std::string full = prefix + name;
    if (full == newOriginal) continue;  // it becomes the original
    remaining.push_back(name);
    auto rec = CloudList::MakeTransportRecordHardLink(full, LastComponent(full), "", 0, CloudList::TransportStat{},
                                                      newRelative, !linkTarget.empty(), false, linkKey, {});
    if (JustAddFileEntry(t, *rec, nullptr, kSpCloudStat, 0, kOriginListing))
      (void)LinkToParent(t, full, kFormAsGiven, false);
  }
  if (remaining.empty())
    CloudLogPrintf(LOG_TRACE, "Number of kept referees in cache is now zero! Moving hardlink %s to %s",
                   oldOriginal.c_str(), newOriginal.c_str());

  CloudList::TransportStat block;
  block.mode = st.mode;
  block.uid = st.uid;
  block.gid = st.gid;
  block.size = st.size;
  block.atime = TimeOf(st.atimeSec, st.atimeNsec);
  block.mtime = TimeOf(st.mtimeSec, st.mtimeNsec);
  block.ctime = TimeOf(st.ctimeSec, st.ctimeNsec);
  // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
  const uint64_t mtimeMs = static_cast<uint64_t>(st.mtimeSec) * 1000 + static_cast<uint64_t>(st.mtimeNsec) / 1000000;
  auto original = CloudList::MakeTransportRecordHardLink(newOriginal, LastComponent(newOriginal), "", mtimeMs, block,
                                                         linkTarget, isSymlink, true, linkKey, remaining);
  if (JustAddFileEntry(t, *original, nullptr, kSpCloudStat, 0, kOriginListing))
    (void)LinkToParent(t, newOriginal, kFormAsGiven, false);
  (void)JustDeleteObject(t, oldOriginal, kDeletedByAction, kOriginLocal);
  return true;
}
