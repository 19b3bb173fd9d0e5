// The runtime setters of the remote file-system layer: where the option
// layer's runtime settings reach the shared store (the base period of its
// expiry codes, the folder list its database directory is chosen from and
// its collection limits). Install once at start-up, before options are
// applied; see common/OptionHooks.h.
#pragma once

void InstallRemoteRuntimeSetters();
