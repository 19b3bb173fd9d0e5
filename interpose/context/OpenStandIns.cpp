// Stand-ins for the two services the open back end calls before they
// exist: the permission walk of cloud paths, which allows everything here
// (the back end's own checks still apply), and the listing cache, which
// holds no listing that a new file could make stale. Each goes when its
// real definition lands.
#include "interpose/context/AlternateFS.h"

int AlternateFS::CheckPathPermissions(const std::string&, int, ClientFS*, int, bool) { return 0; }

void AlternateFS::MarkParentListingsDirty(const std::string&, int) {}
