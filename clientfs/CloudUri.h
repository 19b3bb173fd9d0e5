// CLOUDURI belongs to the cloud client layer, which parses locations for
// its client managers; this header keeps the file-system model's includes
// working.
#pragma once

#include "cloud/client/CloudUri.h"
