// S3ListingPage: what the paged and the parallel S3 listing share about one
// ListObjectsV2 page: the request a listing sends, the protocol client it
// sends through, and the records a page's common prefixes and objects make.
// Keeping one copy of the record rules is what lets a parallel listing give
// exactly the records of a sequential one. Pure functions; any thread.
#pragma once

#include <memory>
#include <string>

#include "cloud/client/TransportRecord.h"
#include "cloud/s3/client/S3ClientListing.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"

// The name of every directory's hidden metadata folder: "." and U+FBF80.
inline constexpr const char* kS3HiddenFolderName = ".\xF3\xBB\xBE\x80";

// The request of a page of info; with a token it continues a listing and
// asks for no page size.
[[nodiscard]] tavo::s3::ListObjectsV2Request S3ListingRequest(const ListInfo& info, const std::string& token);

// The protocol client a listing uses: the transfer client (longer
// time-outs) when the client asks for it, else the regular one; null when
// the client is unusable.
[[nodiscard]] std::shared_ptr<tavo::s3::S3ProtocolClient> S3ListingSdkClient(const std::shared_ptr<S3Client>& client);

// The first bytes of entry names (relative to the listed prefix) that one
// key range of a parallel listing owns: names below `low` belong to an
// earlier range and are skipped; a name at or above `end` (0: no end)
// belongs to a later range and ends this one. The default owns everything.
struct S3NameWindow {
  unsigned char low = 0;
  unsigned char end = 0;
};

// Appends the records of the page's common prefixes (when the listing has
// a delimiter and collects) and objects, in server order. Returns true when
// an entry at or above the window's end was met: the range is finished.
bool AppendS3PageEntries(const ListInfo& info, const tavo::s3::ListObjectsV2Result& page, S3NameWindow window,
                         CloudList::RecordList& records);

// The record of the listed directory itself: 'D' ".", its path ending in
// exactly one "/".
[[nodiscard]] CloudList::RecordPtr S3ListedDirectoryRecord(const ListInfo& info);
