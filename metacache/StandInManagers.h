// Client managers for the clouds whose clients have not landed yet (GCS,
// Azure): they parse their schemes' paths and build no client, so lookups
// of their buckets find none. Process-wide, created on first use; any
// thread may call them.
#pragma once

#include "cloud/client/CloudClientManager.h"

[[nodiscard]] CloudClientManager& GsStandInClientManager();
[[nodiscard]] CloudClientManager& AzStandInClientManager();
