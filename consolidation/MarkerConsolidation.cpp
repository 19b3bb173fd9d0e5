/*
 * Uses marker objects to tell live sub-directories from bare prefixes, and works out which markers
 * to create or delete. The three passes start alike: CollectMarkers reduces the hidden listing to
 * the newest marker per name, and listed sub-directories are then looked up by MarkerName.
 * ConsolidateMarkers and AmbiguousMarkerResolution erase what they match, so DeleteUnlistedMarkers
 * has to run after their loops, when just the markers of unlisted directories remain.
 * FilterDirectories erases nothing and trims the listing instead.
 */
#include "consolidation/MarkerConsolidation.h"

#include <map>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"
#include "consolidation/Digest.h"
#include "consolidation/NameSafe.h"

namespace consolidation {

namespace {

const std::string& HiddenMarker() {
  static const std::string marker = std::string(kHiddenMetadataFolder) + "/";
  return marker;
}

const std::string& MarkerFolderMarker() {
  static const std::string marker = HiddenMarker() + "d/";
  return marker;
}

bool InHiddenFolder(const CloudList::TransportRecord& record) {
  return record.path.find(HiddenMarker()) != std::string::npos;
}

// A marker of a directory that is not listed: a live one goes at once, a
// dead-prefix one once it is old enough to have reached every reader.
void DeleteUnlistedMarkers(const NewestMarkers& newest, IParseUri& parser, uint64_t now,
                           std::vector<CLOUDURI>& toDelete) {
  for (const auto& [name, marker] : newest) {
    // Signed, so a marker stamped later than this clock gets a negative age and is not taken for
    // an old one.
    const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(marker.timeSeconds);
    if (marker.live || age > kDeadMarkerKeepSeconds) toDelete.push_back(parser.ParseUri(marker.key));
  }
}

bool IsSubDirectoryOf(const CloudList::TransportRecord& record, const CLOUDURI& directory, IParseUri& parser) {
  // The listed directory can appear as a record of its own, so it is compared as a parsed URI and
  // left out.
  return record.kind == CloudList::kDirectory && !InHiddenFolder(record) && !(parser.ParseUri(record.path) == directory);
}

}  // namespace

std::string MarkerFolderPath(CLOUDURI& uri, bool entry) {
  std::string result = uri.name;
  // With a name set, the name is taken off and the prefix stays. Without one the prefix gives up
  // its last component: "a/b/" returns "b" and leaves "a/", while "b/" returns "b" and leaves an
  // empty prefix.
  if (entry) {
    if (!uri.name.empty()) {
      uri.name.clear();
    } else {
      if (!uri.prefix.empty() && uri.prefix.back() == '/') uri.prefix.pop_back();
      const size_t slash = uri.prefix.rfind('/');
      if (slash == std::string::npos) {
        result = uri.prefix;
        uri.prefix.clear();
      } else {
        result = uri.prefix.substr(slash + 1);
        uri.prefix.resize(slash);
      }
    }
    if (!uri.prefix.empty()) {
      if (uri.prefix == "/")
        uri.prefix.clear();
      else if (uri.prefix.back() != '/')
        uri.prefix += '/';
    }
  }
  // A lone "/" is dropped, so that the root's marker folder starts with the hidden folder and not
  // with a slash.
  if (uri.prefix == "/") uri.prefix.clear();
  uri.prefix += MarkerFolderMarker();
  return result;
}

std::string MarkerName(const std::string& name, int splitAt) {
  const std::string digest = Blake3Digest(name.c_str(), 16);
  const NameSafeText encoded = EncodeNameSafe(digest.data(), digest.size(), splitAt);
  // The leading digit is the decoder's trailing-byte count. A 16-byte digest makes 10 pairs, and
  // 20 * 13 / 16 - 16 + 1 = 1, so the name is "1" and 20 characters, plus any slashes. Lookups
  // compare whole names, slashes included, so `splitAt` must match the one used for the stored
  // markers.
  return static_cast<char>('0' + encoded.trailingBytes) + encoded.text;
}

int BuildMarkerPair(const CLOUDURI& uri, CLOUDURI& positive, CLOUDURI& negative, int splitAt) {
  // Works on a copy, as MarkerFolderPath rewrites its argument. Both results share the parent's
  // marker folder and differ only in the sign.
  CLOUDURI folder = uri;
  const std::string name = MarkerFolderPath(folder, true);
  positive = negative = folder;
  positive.name += '+';
  negative.name += '-';
  if (name.empty()) return -1;
  const std::string marker = MarkerName(name, splitAt);
  positive.name += marker;
  negative.name += marker;
  return 0;
}

bool CollectMarkers(const std::string& label, IParseUri& parser, const Listing& hiddenListing,
                    std::vector<CLOUDURI>& obsolete, NewestMarkers& newest, std::set<std::string>* markerKeys) {
  bool valid = true;
  // name -> time in seconds -> marker; a later marker of the same second wins.
  std::map<std::string, std::map<uint64_t, MarkerInfo>> byName;
  for (const auto& record : hiddenListing) {
    if (!record) continue;
    const size_t at = record->path.find(MarkerFolderMarker());
    // Keys outside the marker folder and the bare folder key are passed over without making the
    // result invalid.
    if (at == std::string::npos || at + MarkerFolderMarker().size() >= record->path.size()) continue;
    const std::string rest = record->path.substr(at + MarkerFolderMarker().size());
    if ((rest[0] != '+' && rest[0] != '-') || rest.size() < 2) {
      CloudLogPrintf(LOG_WARNING, "Consolidating [%s] marker name %s is not valid. Will be ignored", label.c_str(),
                     rest.c_str());
      valid = false;
      continue;
    }
    const uint64_t seconds = record->mtimeMs / 1000;
    // The sign is not part of the map key, so the "+" and "-" markers of one directory compete and
    // the later one decides.
    byName[rest.substr(1)][seconds] = MarkerInfo{rest[0] == '+', record->path, seconds};
    if (markerKeys) markerKeys->insert(record->path);
  }
  for (auto& [name, markers] : byName) {
    // An inner map comes into being with its first marker, so it is never empty and std::prev is
    // valid.
    auto last = std::prev(markers.end());
    for (auto it = markers.begin(); it != last; ++it) obsolete.push_back(parser.ParseUri(it->second.key));
    newest[name] = std::move(last->second);
  }
  return valid;
}

bool ConsolidateMarkers(const std::string& directory, IParseUri& parser, const Listing& listing,
                        const Listing& hiddenListing, std::vector<CLOUDURI>& toDelete, std::vector<CLOUDURI>& toCreate,
                        std::set<std::string>& markerKeys, int splitAt, const ConsolidationClock& clock) {
  const uint64_t now = clock.NowSeconds();
  NewestMarkers newest;
  // This puts superseded markers into `toDelete`; the loop adds those that contradict the listing,
  // and the last step those of unlisted directories.
  const bool valid = CollectMarkers(directory, parser, hiddenListing, toDelete, newest, &markerKeys);
  bool hasObjects = false;
  for (const auto& record : listing) {
    if (!record || InHiddenFolder(*record) || record->path.size() <= directory.size()) continue;
    // Set before the kind test, so plain files count as well.
    hasObjects = true;
    if (record->kind != CloudList::kDirectory) continue;
    const auto found = newest.find(MarkerName(record->name, splitAt));
    const MarkerInfo* current = found == newest.end() ? nullptr : &found->second;
    CLOUDURI plus, minus;
    (void)BuildMarkerPair(parser.ParseUri(record->path), plus, minus, splitAt);  // the pair is used regardless
    // A directory object makes the directory live; a bare prefix is dead.
    const bool live = record->mtimeMs != 0;
    // A marker that agrees with the listing stays. If the directory is live but its marker is "-",
    // the "+" marker is created and the old key deleted.
    if (!current || current->live != live) toCreate.push_back(live ? plus : minus);
    if (current && current->live != live) toDelete.push_back(parser.ParseUri(current->key));
    // `current` points into `newest`, so the erase must follow its last use. It also keeps the
    // matched marker away from DeleteUnlistedMarkers.
    if (current) newest.erase(found);
  }
  DeleteUnlistedMarkers(newest, parser, now, toDelete);
  // One object outside the hidden folder is enough to empty the set, so that the caller cannot
  // take the markers of a directory still in use for leftovers.
  if (hasObjects) {
    markerKeys.clear();
  } else {
    CloudLogPrintf(LOG_DEBUG,
                   "Consolidating [%s] There are no object records outside of attribute but %lu attr, will remove %lu "
                   "markers if not concrete dir",
                   directory.c_str(), static_cast<unsigned long>(hiddenListing.size()),
                   static_cast<unsigned long>(markerKeys.size()));
  }
  return valid;
}

bool AmbiguousMarkerResolution(const CLOUDURI& directory, IParseUri& parser, const Listing& listing,
                               const Listing& hiddenListing, std::vector<CLOUDURI>& toDelete,
                               std::set<std::string>& ambiguous, int splitAt, const ConsolidationClock& clock) {
  const uint64_t now = clock.NowSeconds();
  const std::string label = CloudUriToString(directory);
  NewestMarkers newest;
  const bool valid = CollectMarkers(label, parser, hiddenListing, toDelete, newest, nullptr);
  for (const auto& record : listing) {
    if (!record || !IsSubDirectoryOf(*record, directory, parser)) continue;
    const auto found = newest.find(MarkerName(record->name, splitAt));
    // A marker of either sign settles the matter here; its state is not compared with the record.
    if (found == newest.end())
      ambiguous.insert(record->path);
    else
      newest.erase(found);
  }
  DeleteUnlistedMarkers(newest, parser, now, toDelete);
  if (!ambiguous.empty() && !toDelete.empty())
    CloudLogPrintf(LOG_TRACE, "AmbiguousMarkerResolution [%s] found %lu ambiguous records and %lu  obsolete markers to remove",
                   label.c_str(), static_cast<unsigned long>(ambiguous.size()),
                   static_cast<unsigned long>(toDelete.size()));
  return valid;
}

bool FilterDirectories(const CLOUDURI& directory, IParseUri& parser, std::vector<CLOUDURI>& toCreate, Listing& listing,
                       const Listing& hiddenListing, const std::set<std::string>& created,
                       const std::set<std::string>& removed, int splitAt) {
  const std::string label = CloudUriToString(directory);
  NewestMarkers newest;
  std::vector<CLOUDURI> obsolete;  // a listing only filters; the pass removes them
  const bool valid = CollectMarkers(label, parser, hiddenListing, obsolete, newest, nullptr);
  // The caller's verdicts become markers, whether or not the keys appear in `listing`.
  for (const std::string& key : created) {
    CLOUDURI plus, minus;
    (void)BuildMarkerPair(parser.ParseUri(key), plus, minus, splitAt);
    toCreate.push_back(plus);
  }
  for (const std::string& key : removed) {
    CLOUDURI plus, minus;
    (void)BuildMarkerPair(parser.ParseUri(key), plus, minus, splitAt);
    toCreate.push_back(minus);
  }
  Listing kept;
  kept.reserve(listing.size());
  for (auto& record : listing) {
    bool keep = true;
    if (record && IsSubDirectoryOf(*record, directory, parser)) {
      // `removed` and `created` outrank stored markers; a lookup is made just for sub-directories
      // in neither set.
      if (removed.count(record->path)) {
        keep = false;
      } else if (!created.count(record->path)) {
        const auto found = newest.find(MarkerName(record->name, splitAt));
        // A missing marker does not prove a dead prefix, so the directory stays listed.
        if (found == newest.end())
          CloudLogPrintf(LOG_WARNING,
                         "Filtering directories [%s] did not manage to resolve directory %s status. Something went "
                         "wrong",
                         label.c_str(), record->path.c_str());
        else
          keep = found->second.live;
      }
    }
    // Null records, files and hidden records pass with `keep` still true. It turns false only for
    // a non-null record, which is why the log call may read the path.
    if (keep)
      kept.push_back(std::move(record));
    else
      CloudLogPrintf(LOG_TRACE, "Filtering dead prefix in %s, filtered out %s", label.c_str(), record->path.c_str());
  }
  listing = std::move(kept);
  return valid;
}

}  // namespace consolidation
