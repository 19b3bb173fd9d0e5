// The cloudroot and cloudrootover options at run time: the option parser
// calls this (through its option hook) whenever it has read either one.
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"

void AlternateFS::ApplyCloudRootOptions(const GlobalOptions& rec) {
  SetCloudRootLocal(selector_.SetRoot(rec.cloudRoot, rec.cloudRootOverMode));
  // Switching the override off takes back a mapping that an earlier
  // setting stored. Matching a new override path to a mounted cloud path
  // is the override step's work, which the context runs at start-up.
  if (rec.cloudRootOverMode == 0) selector_.SetCloudRootOverride("", "", "", 0);
}
