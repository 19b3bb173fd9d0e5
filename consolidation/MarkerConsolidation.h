// Directory markers: per sub-directory name, an empty object in the
// parent's hidden metadata folder ("d/" then "+" live or "-" dead prefix,
// then the marker name) that settles whether a listed prefix is a live
// directory. This names markers, reads them from a hidden-folder listing,
// computes the markers a consolidation pass creates and deletes, and the
// two questions a directory listing asks (unknown sub-directories, dead
// prefixes to filter). Only lists of keys and URIs come out; callers do
// the requests. Stateless apart from the digest lock; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/client/CloudClientManager.h"
#include "common/CloudUri.h"
#include "consolidation/ConsolidationClock.h"
#include "consolidation/PayloadParts.h"

namespace consolidation {

// A dead-prefix marker of a directory no longer listed is kept this long.
constexpr int64_t kDeadMarkerKeepSeconds = 432000;

struct MarkerInfo {
  bool live = false;  // "+"
  std::string key;
  uint64_t timeSeconds = 0;
};
using NewestMarkers = std::map<std::string, MarkerInfo>;

// With entry false the URI names a directory: its prefix becomes its own
// marker folder and its name is returned. With entry true the URI names an
// entry: its last component is returned and the URI becomes the marker
// folder of the parent, with an empty name.
std::string MarkerFolderPath(CLOUDURI& uri, bool entry);
// The marker name of a directory whose last path component is `name`.
[[nodiscard]] std::string MarkerName(const std::string& name, int splitAt);
// The "+" and "-" markers of the directory `uri`; -1 (the names then hold
// only the sign) when the URI yields no directory name.
int BuildMarkerPair(const CLOUDURI& uri, CLOUDURI& positive, CLOUDURI& negative, int splitAt);

// Reads every marker of the hidden listing: all but the newest of each name
// go to `obsolete`, the newest to `newest`. `markerKeys`, when given, gets
// every marker's key. False when a marker name was invalid (it is ignored).
bool CollectMarkers(const std::string& label, IParseUri& parser, const Listing& hiddenListing,
                    std::vector<CLOUDURI>& obsolete, NewestMarkers& newest, std::set<std::string>* markerKeys);

// The markers to create and delete so that each listed sub-directory has
// one current marker. `markerKeys` is left holding every marker key only
// when the listing held nothing outside the hidden folder.
bool ConsolidateMarkers(const std::string& directory, IParseUri& parser, const Listing& listing,
                        const Listing& hiddenListing, std::vector<CLOUDURI>& toDelete, std::vector<CLOUDURI>& toCreate,
                        std::set<std::string>& markerKeys, int splitAt,
                        const ConsolidationClock& clock = SystemConsolidationClock());

// The listed sub-directories with no marker (`ambiguous`) and the markers
// that can go (`toDelete`).
bool AmbiguousMarkerResolution(const CLOUDURI& directory, IParseUri& parser, const Listing& listing,
                               const Listing& hiddenListing, std::vector<CLOUDURI>& toDelete,
                               std::set<std::string>& ambiguous, int splitAt,
                               const ConsolidationClock& clock = SystemConsolidationClock());

// Drops dead prefixes from `listing` (keeping the order of the rest); the
// sub-directories found live (`created`) or dead (`removed`) get their
// marker in `toCreate`.
bool FilterDirectories(const CLOUDURI& directory, IParseUri& parser, std::vector<CLOUDURI>& toCreate, Listing& listing,
                       const Listing& hiddenListing, const std::set<std::string>& created,
                       const std::set<std::string>& removed, int splitAt);

}  // namespace consolidation
