// The bucket store of the credential store, as the core reads it (it never
// writes it; tavomgr does). Below the store root (GetCredentialsDir, ending
// in "bindpoint/") each scheme has "<scheme>/bucketstore/" with one JSON
// pairing file per paired bucket: "Credpath", "Region", "Timestamp",
// "Billing", "SAS" and an optional "posix", each a string; other members
// are ignored and a missing or non-string one reads as "".
//
// Every client runs LoadBucketFile while it is built (under its manager's
// write lock); ListBucketStore runs in the thread that lists a scheme root.
// Files are read through the real_ stubs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cloud/client/CloudClient.h"
#include "common/CloudUri.h"

// The credential-store root, ending with "/".
[[nodiscard]] std::string CredentialStoreRoot();

// The entry of a bucket below the root, or the scheme's bucket-store folder
// for the two scheme-root keys (plain and alternate).
//   S3: BucketStoreFileName of the bucket.
[[nodiscard]] std::string S3BucketStorePath(const CLOUDURI& location);
// The file name of an S3 bucket's entry: the first "/" becomes ":" unless
// the text holds more than five ":", so an access-point ARN used as a
// bucket names a file, not a folder.
[[nodiscard]] std::string BucketStoreFileName(const std::string& bucket);
[[nodiscard]] std::string GSBucketStorePath(const CLOUDURI& location);
//   Azure: account "_" container.
[[nodiscard]] std::string AzureBucketStorePath(const CLOUDURI& location);

// Fills the client's bucket, uses_credential_store and bucket-store
// fields from the location's pairing file, then runs the client's
// LoadCredentialsFile with the pairing's credential path. A missing or
// unreadable pairing leaves the client to its other credential sources.
// `sources` is the list of credential sources the caller will try; only
// whether it is exactly {1} (the bucket store alone) matters here.
void LoadBucketFile(CloudClient& client, const CLOUDURI& location, const std::vector<int>& sources);

// Appends a 'D' record for the scheme root, then one per pairing file of
// the scheme (its time "Timestamp" seconds as milliseconds), in directory
// order. 0, or -1 when the bucket-store folder cannot be opened.
int ListBucketStore(CloudList::RecordList& records, std::string_view scheme);

// The kind of a listed name, read up to the next "/": kDirStatusSelfNames
// for an empty name, "." or "..", kDirStatusHiddenOnly for the hidden
// metadata folder, kDirStatusEntries otherwise.
[[nodiscard]] int ClassifyPathComponent(std::string_view text);

// The name of the hidden metadata folder: "." and U+FBF80.
inline constexpr std::string_view kHiddenMetadataFolder = ".\xF3\xBB\xBE\x80";
