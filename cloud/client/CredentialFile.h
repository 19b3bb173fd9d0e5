// The credential files of the credential store, as the core reads them:
// text lines of key "=" value or a bare flag key, with every space removed
// before a line is read, "#" comments, and keys matched in lower case.
// ParseCredentialLine classifies one line; the two Apply functions read a
// whole file into a Credentials record, one for each cloud that uses the
// format (S3 and Azure; GCS reads a service-account file instead).
// Files are read through the real_ stubs, never the program's own calls.
// Thread-safe: the key table is built once per process and only read.
#pragma once

#include <string>
#include <string_view>

#include "cloud/client/Credentials.h"

// The identifier of each key of the format; two more results name a
// comment and a line that matches no key.
enum CredentialKey : int {
  kKeyAccessKeyId = 0,
  kKeySecretAccessKey = 1,
  kKeyEndpoint = 2,
  kKeyRegion = 3,
  kKeyPathStyle = 4,
  kKeySkipSslVerify = 5,
  kKeyDisableSsl = 6,
  kKeyAzureAccount = 7,
  kKeyHost = 8,
  kKeyNoDeleteObjects = 9,
  kKeyNoObjectTagging = 10,
  kKeyNoObjectAcl = 11,
  kKeyDirectoryMarker = 12,
  kKeyNoRemoteCopy = 13,
  kKeyIgnoreEmptyPrefixes = 14,
  kKeyWriteCondition = 15,
  kKeyNoBackgroundListing = 16,
  kKeyNoParallelListing = 17,
  kKeyListingIncreasedTimeout = 18,
  kKeyMinPartSize = 19,
  kKeyMaxPartSize = 20,
  kKeyPartSize = 21,
  kKeyPartIncInterval = 22,
  kKeyPosix = 23,
  kKeyMaxPathElement = 24,
  kKeyMaxPath = 25,
  kKeySessionToken = 26,
  kKeyComment = 27,
  kKeyUnknown = 28,  // also an empty line
};

struct CredentialLine {
  int key = kKeyUnknown;
  bool hasValue = false;  // the line held "="
  std::string value;      // the key's value, spaces removed; empty for a bare flag
};

// Classifies one line (a trailing CR is the caller's to drop). A known key
// is logged at TRACE, an unknown one at WARNING with only the text before
// "=", or, for a line without "=" (a pasted secret, say), its first four
// characters followed by "...".
[[nodiscard]] CredentialLine ReadCredentialLine(std::string_view line);
[[nodiscard]] inline int ParseCredentialLine(std::string_view line) {
  return ReadCredentialLine(line).key;
}

// Applies the S3 column of the key table: keys, endpoint, region, server
// detection from the host key, the feature switches, part sizes, POSIX
// mode, path limits, write condition and parallel listing. False (and
// uses_credential_store cleared) when the file cannot be opened.
bool ApplyS3CredentialFile(Credentials& credentials, const std::string& path);
// The Azure column: storage key and account, the SSL switches, part sizes,
// POSIX mode and path limits.
bool ApplyAzureCredentialFile(Credentials& credentials, const std::string& path);

// The whole content of a file through the real_ stubs; false when it
// cannot be opened.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string* text);
