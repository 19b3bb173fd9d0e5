// The two switches of a credential file that weaken transport security,
// turned into what a client build may do with them. Certificate checks go
// off only for the one bucket's own client, and never for an Amazon
// endpoint; plain HTTP stays as configured. Every client build reports
// either with a WARNING, so the weakening is never silent.
// Pure functions apart from the log; any thread.
#pragma once

#include <string>

#include "cloud/client/Credentials.h"

// The bucket whose requests may skip certificate verification (the
// protocol layer's noVerifyTlsBucket), or empty.
[[nodiscard]] std::string NoVerifyTlsBucket(const Credentials& credentials);

// One WARNING per weakening switch of the record.
void WarnInsecureTransport(const Credentials& credentials);
