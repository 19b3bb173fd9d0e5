// Stand-in for the listing cache, which the open and namespace back ends
// tell about new and removed names: it holds no listing that a change
// could make stale yet. It goes when the real definition lands.
#include "interpose/context/AlternateFS.h"

void AlternateFS::MarkParentListingsDirty(const std::string&, int) {}
