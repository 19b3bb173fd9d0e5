// Whether an S3 server refuses a CopyObject carrying "If-None-Match: *"
// onto a key that exists (as it refuses such a PutObject), or carries the
// copy out regardless. Servers differ, and the header goes unanswered on
// those that ignore it, so a no-replace copy can only lean on it where a
// probe saw it work. The probe runs once per endpoint and bucket in a
// process, on an object of its own at the top of the bucket
// (".DeleteMe_featuredetect_…", removed again): a PUT, a conditional copy of
// it onto itself and a DELETE. A bucket where that object cannot be made
// gets no verdict, and the caller checks the destination itself.
// Thread-safe: concurrent callers for one bucket wait for one probe.
#pragma once

#include <string>

class S3Client;

enum class ConditionalCopy {
  kHonoured,  // an existing destination is refused (412 or 409)
  kIgnored,   // the copy went ahead onto the existing key
  kUnknown,   // the probe could not tell
};

[[nodiscard]] ConditionalCopy ConditionalCopySupport(const S3Client& client, const std::string& bucket);

// Tests: the verdicts found so far are forgotten.
void ForgetConditionalCopyVerdicts();
