// The cloudroot and cloudrootover options at run time: the option parser
// calls this (through its option hook) whenever it has read either one.
#include <sys/stat.h>

#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/VirtualCwd.h"

void AlternateFS::ApplyCloudRootOptions(const GlobalOptions& rec) {
  SetCloudRootLocal(selector_.SetRoot(rec.cloudRoot, rec.cloudRootOverMode));
  // Mode 2: cloud objects report the device of the local directory that
  // stands for the virtual root.
  cloudDevice_ = 0;
  if (rec.cloudRootOverMode == 2 && !rec.cloudRoot.empty()) {
    std::string where = "/" + (cloudRootLocal_.empty() ? rec.cloudRoot : cloudRootLocal_) + "/";
    struct stat st;
    if (ClientFS* local = selector_.GetLocalClientFS();
        local && local->stat(where.c_str(), &st, true, nullptr) == 0) {
      cloudDevice_ = st.st_dev;
    }
  }
  // A new override path is matched again; one that matches nothing leaves
  // no mapping behind. Switching the override off takes back a mapping
  // that an earlier setting stored.
  if (rec.cloudRootOverMode != 0 && !rec.cloudRootOverPath.empty()) {
    if (!ApplyCloudRootOverride(rec.cloudRootOverPath)) {
      CloudLogPrintf(LOG_WARNING,
                     "Could not match TAVO_OPTIONS cloudrootover=%s to a mounted cloud path - "
                     "ignored\n",
                     rec.cloudRootOverPath.c_str());
      // The router keeps a mapping on an empty folder unless told mode 0:
      // a mapping from an earlier match must not outlive this one.
      selector_.SetCloudRootOverride("", "", "", 0);
    }
  } else if (rec.cloudRootOverMode == 0) {
    selector_.SetCloudRootOverride("", "", "", 0);
  }
  if (cwd_) cwd_->RecomputeAtOrAboveRoot();
}
