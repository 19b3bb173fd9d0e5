// The credential store that tavomgr writes and the core reads, below the
// credentials folder home ("…/bindpoint/"): for each provider p (s3, gs,
// az) p/credstore/ holds the imported credential files (stem + ".pc") and
// the empty public placeholder "_public_.pc", p/bucketstore/ one pairing
// file per bucket. Folders are private (0700) and credential files 0600.
// The store takes no lock: operations run on the command's thread.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "credmgr/Cloud.h"
#include "credmgr/Console.h"
#include "credmgr/Failure.h"

namespace tavo::credmgr {

inline const char* const kProviders[] = {"s3", "gs", "az"};

// The in-memory form of a pairing file; members in file order.
struct BucketAttrs {
  std::string Credpath;  // relative to home, or absolute; empty for a SAS pairing
  std::string Region;
  std::string Timestamp;
  std::string Billing;
  std::string SAS;
};
// "{", one member a line indented by four blanks, "}" and no final line end.
std::string PairingFileText(const BucketAttrs& attrs);
Result<BucketAttrs> ReadPairingFile(const std::string& path);

// Makes sure the layout exists. The store's root (home's parent) is made
// private: one that another user owns fails, one open to others is set to
// 0700 with a warning on standard error.
Error LocalConfig(const std::string& home);
// An absolute stored path as it is, a relative one below home.
std::string FullCredPath(const std::string& home, const std::string& stored);
// Whether the pairing file names the credential file credPath (relative to
// home); an absolute stored form of the same file counts.
Result<bool> IsPaired(const std::string& home, const std::string& pairingFile, const std::string& credPath);

// Replaces path with a private copy under home's "tmpImport" folder and
// gives that copy's folder, which the caller removes when it is done.
Result<std::string> UseTempCopy(const std::string& home, std::string& path);
// Writes text as the whole file at path with mode (0600 for
// WritePrivateFile), whatever mode a file there had.
Error WriteWholeFile(const std::string& path, const std::string& text, mode_t mode);
Error WritePrivateFile(const std::string& path, const std::string& text);
// Appends line to a credential file, with a line end first when existing
// (the file's current text) does not end in one. create: a missing file is
// created private.
Error AppendCredLine(const std::string& path, const std::string& existing, const std::string& line, bool create);
// Appends "host = <serverType>" unless the file names a host already.
Error EnsureHostInCredFile(const std::string& credFile, const std::string& serverType);
// Stores source as p/credstore/<stem>.pc and gives that relative path
// (also with a failure).
Result<std::string> StoreFile(const std::string& p, const std::string& home, const std::string& source,
                              Spinner& spinner, const std::string& serverType);
// Writes one pairing file per accepted bucket.
ImportedPairings ImportBuckets(const std::string& p, const std::string& home, const std::vector<BucketInfo>& buckets,
                               const std::string& credPath, Spinner& spinner);
// Removes every pairing of provider p that uses the credential file name.
Error UnpairAll(const std::string& p, const std::string& home, const std::string& credName, Spinner& spinner,
                const std::string& prefix);

// The readers of the listing commands. Codes other than s3, gs and az are
// passed over; folder entries come in the file system's order.
struct CredentialFile {
  std::string FilePath;  // the full path
  std::string Provider;  // "s3", "gs" or "az"
};
struct PairedURI {
  std::string URI;
  std::string Cred;  // the credential file's base name, "public access", "SAS: …" or "<invalid>"
  timespec Ctime{};  // the pairing file's status-change time
  std::string Billing;
};
struct Pairings {
  std::vector<PairedURI> list;
  size_t widest = 1;  // the longest URI
};
using Codes = std::vector<std::string>;
inline const Codes kAllProviders = {"s3", "gs", "az"};

// Whether name is an imported credential file of provider p; false comes
// with the failure text the commands print.
Result<bool> IsValid(const std::string& p, const std::string& home, const std::string& name);
// The full credential path and billing of a pairing file that has both
// and whose credential file exists; else "billing xattr not found".
struct PairingBilling {
  std::string credPath;
  std::string billing;
};
Result<PairingBilling> CheckBilling(const std::string& home, const std::string& pairingFile);
Result<std::vector<std::string>> ReadImported(const Codes& codes, const std::string& home);
Result<std::vector<CredentialFile>> ReadImportedWithProvider(const Codes& codes, const std::string& home);
Result<Pairings> ReadPairings(const Codes& codes, const std::string& home);
Result<std::vector<std::string>> ReadPairedURIs(const Codes& codes, const std::string& home);
// "Cannot read Lumavault's credentials store. Are you sure it exists?"
std::string UnreadableStoreText();

}  // namespace tavo::credmgr
