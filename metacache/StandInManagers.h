// The client manager of the cloud whose client has not landed yet
// (Azure): it parses its scheme's paths and builds no client, so lookups
// of its buckets find none. Process-wide, created on first use; any
// thread may call them.
#pragma once

#include "cloud/client/CloudClientManager.h"

[[nodiscard]] CloudClientManager& AzStandInClientManager();
