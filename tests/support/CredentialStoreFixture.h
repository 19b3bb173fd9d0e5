// CredentialStoreFixture: a temporary credential store laid out byte for
// byte as tavomgr writes it, and TAVO_CREDENTIALS pointing at it while the
// fixture lives (the earlier value comes back afterwards). The folder
// layout is what tavomgr creates at start-up: under "<store>/bindpoint/",
// for s3, gs and az, "bucketstore/" and "credstore/" (0755) and the empty
// public placeholder "credstore/_public_.<p>c" (0644).
//
// Pairing files are JSON objects of five string members in a fixed order,
// four-blank indent, no line end after the closing brace; "<", ">" and "&"
// are written as \u003c, \u003e, \u0026 except in pairings made for an
// Azure shared access signature.
#pragma once

#include <string>

#include "tests/support/TestEnv.h"

namespace tavo::test {

struct PairingFields {
  std::string credpath;  // relative to the bindpoint folder, as tavomgr writes it
  std::string region;
  std::string timestamp;  // decimal seconds
  std::string billing;
  std::string sas;
};

// The text of a pairing file. escapeHtml is false only for SAS pairings.
[[nodiscard]] std::string EncodePairingFile(const PairingFields& fields, bool escapeHtml = true);

class CredentialStoreFixture {
 public:
  CredentialStoreFixture();
  ~CredentialStoreFixture();
  CredentialStoreFixture(const CredentialStoreFixture&) = delete;
  CredentialStoreFixture& operator=(const CredentialStoreFixture&) = delete;

  // The folder TAVO_CREDENTIALS names.
  [[nodiscard]] const std::string& StoreFolder() const { return dir_.path(); }
  // "<store>/bindpoint/": what GetCredentialsDir returns.
  [[nodiscard]] std::string Home() const { return dir_.path() + "/bindpoint/"; }

  // Imports a credential file: "<p>/credstore/<stem>.<p>c" with the given
  // content, then, when serverType is not empty and the file names no
  // host, the line "host = <serverType>" appended (after a line end when
  // the content lacks one). Returns the path relative to Home().
  std::string ImportCredentialFile(const std::string& provider, const std::string& stem,
                                   const std::string& content, const std::string& serverType = "");
  // Writes "<p>/bucketstore/<entry>.<p>c" (mode 0644); returns its full path.
  // For S3 tavomgr fills an empty region with "us-east-2" and an empty
  // billing with "BucketOwner".
  std::string PairBucket(const std::string& provider, const std::string& entry,
                         PairingFields fields);
  // An Azure pairing by shared access signature: no credential file, and
  // the signature written without HTML escapes.
  std::string PairSas(const std::string& account, const std::string& container,
                      const std::string& timestamp, const std::string& sas);
  // Any text as a pairing file, for inputs tavomgr would never write.
  std::string WriteRawPairing(const std::string& provider, const std::string& entry,
                              const std::string& text);

 private:
  TempDir dir_;
  bool hadPrevious_ = false;
  std::string previous_;
};

}  // namespace tavo::test
