// GSOps: the single-object operations of the GCS file system, and its
// directory listing. Each turns a CLOUDURI into an object name by one of
// two rules, runs one request under its named RetryHelper (the protocol
// layer does not retry under it) with the bucket's user project, and maps
// the outcome to the small result codes below; they are not errno values.
// Stateless static functions; any thread (a retry sleeps on the caller's).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/CloudUri.h"
#include "cloud/client/TransportRecord.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/protocol/GsProtocolClient.h"

// The object of a location: the name at the bucket's root, else prefix +
// name (empty for the root itself).
[[nodiscard]] std::string GSObjectName(const CLOUDURI& location);
// The directory key of a location, ending in "/"; empty for the bucket
// root. A name "." counts as empty.
[[nodiscard]] std::string GSDirectoryPrefix(const CLOUDURI& location);

// Copies the writable fields a copy keeps: ACL, cache control, content
// disposition, encoding, language and type, storage class, the event-based
// hold and (between two records) the user metadata.
void CopyGSObjectMetadata(const tavo::gs::ObjectMetadata& source, tavo::gs::ObjectMetadata& destination);

using GsStorage = std::shared_ptr<tavo::gs::GsProtocolClient>;

class GSOps {
 public:
  // Bit of a record's flag word: the object's creation may not be visible
  // yet; 64 attempts, and removals retry "not found".
  static constexpr uint32_t kCreateRequested = 0x40;

  // Result codes of the removals.
  static constexpr int kRemoved = 0;
  static constexpr int kEmptyName = 1;
  static constexpr int kDirNotFound = 11;
  static constexpr int kNotFound = 14;

  // An empty object at the location. 0, or -1 for an empty name or a failure.
  [[nodiscard]] static int CreateEmptyFile(const GSClient& client, const CLOUDURI& location, bool more);
  // The directory's marker object. 0, or -1.
  [[nodiscard]] static int Mkdir(const GsStorage& storage, const std::string& userProject, const CLOUDURI& location,
                                 bool more);
  [[nodiscard]] static int Rm(const GSClient& client, const CLOUDURI& location, uint32_t flags);
  // 0 removed, 1 empty name, 14 not found, -1 failed.
  [[nodiscard]] static int RmViaUnderlyingClient(const GsStorage& storage, const std::string& userProject,
                                                 const CLOUDURI& location, uint32_t flags);
  // 0 removed, 1 empty name, 11 not found, 14 still not found after the
  // long retries, -1 failed.
  [[nodiscard]] static int RmDir(const GsStorage& storage, const std::string& userProject, const CLOUDURI& location,
                                 uint32_t flags);
  [[nodiscard]] static bool DirMarkerExists(const GsStorage& storage, const std::string& userProject,
                                            const CLOUDURI& location);
  [[nodiscard]] static bool ObjectExists(const GsStorage& storage, const std::string& userProject,
                                         const CLOUDURI& location);
  // Result of a copy whose destination was taken (noReplace).
  static constexpr int kDestinationExists = 17;
  // A server-side copy carrying the copyable fields of sourceMetadata and
  // the rewrite's encryption options; with noReplace only onto a free name
  // (generation 0). 0, kDestinationExists, or -1.
  [[nodiscard]] static int RemoteCopy(const GsStorage& storage, const std::string& userProject,
                                      const CLOUDURI& source, const CLOUDURI& destination,
                                      const tavo::gs::ObjectMetadata& sourceMetadata, uint32_t flags,
                                      bool noReplace = false);
  // Copies the source object's copyable metadata onto the destination,
  // each side through its own bucket's client. False with errno EINVAL for
  // locations it cannot use; true, changing nothing, when the source is
  // gone; false with errno EIO when the source cannot be read otherwise.
  [[nodiscard]] static bool CloneMetadata(const std::string& source, const std::string& destination, uint32_t flags);
  // Deletes the directory's hidden metadata folder: the listed keys below
  // it, or (without a list) everything in it; with stopped, the walk stops
  // at the first single-attribute entry ("/S/") and sets *stopped. 0 done
  // or stopped, -1 when a deletion or the listing failed.
  [[nodiscard]] static int RmStatsDirEntries(const GSClient& client, const CLOUDURI& directory,
                                             const std::vector<std::string>* keys, bool* stopped);

  // Listing flags.
  static constexpr uint32_t kListRecursive = 0x2;
  static constexpr uint32_t kListNoAcl = 0x100;
  // Each next page is asked for while the one before is turned into
  // records (on a thread of its own): for callers that may start threads.
  static constexpr uint32_t kListReadAhead = 0x10000;
  // Lists the location into out: a directory's entries (with its "."
  // record first when it exists), or a single name and its namesakes. 0
  // when complete; -1 when keepGoing turned false (EINTR; out keeps what
  // was added) or a page failed (out is emptied, so nothing partial is
  // stored; ENOENT for a missing bucket, EACCES for a refusal, else EIO).
  [[nodiscard]] static int ListDirectory(tavo::gs::GsProtocolClient& storage, const std::string& userProject,
                                         const CLOUDURI& location, CloudList::RecordList& out,
                                         const std::atomic<bool>& keepGoing, uint32_t flags, bool alternate);
};
