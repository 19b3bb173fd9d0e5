// AZClientFileOps: the single-blob operations of the Azure file system.
// Each finds the container through its client, turns a CLOUDURI into a
// blob name by one of the rules below, runs its request under a named
// retry loop (the protocol layer does not retry under it) and answers a
// small result code; these are not errno values. Stateless static
// functions; any thread (a retry sleeps on the caller's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/protocol/AzBlobClient.h"
#include "common/CloudUri.h"

// prefix + name as they are ("/" counts as no prefix).
[[nodiscard]] std::string AzObjectKey(const CLOUDURI& location);
// The directory marker of a location, ending in "/"; empty for the
// container root.
[[nodiscard]] std::string AzDirectoryKey(const CLOUDURI& location);

class AZClientFileOps {
 public:
  // Bit of an operation's flags: the object may not be visible yet; 64
  // attempts instead of 1.
  static constexpr uint32_t kRetryHard = 0x40;

  // An empty blob at the location. 0, or -1.
  [[nodiscard]] static int CreateEmptyFile(const std::shared_ptr<AZClient>& client, const CLOUDURI& location,
                                           bool retryHard);
  // 0 when the blob is gone (deleted, or there was none), else -1.
  [[nodiscard]] static int Rm(const std::shared_ptr<AZClient>& client, const CLOUDURI& location, uint32_t flags);
  // The directory's marker blob: 0 when it is gone, else -1.
  [[nodiscard]] static int RmDir(const std::shared_ptr<AZClient>& client, const CLOUDURI& location, uint32_t flags);
  // The directory's marker blob. 0, -1 without a container, 71 otherwise.
  [[nodiscard]] static int Mkdir(const std::shared_ptr<AZClient>& client, const CLOUDURI& location, bool retryHard);
  // A copy on the server between two locations of the same account, polled
  // within the layer's bound and aborted past it; with noReplace only onto
  // a free name (If-None-Match "*"). 0 done, 2 the source is missing, 17
  // the destination exists (noReplace), 22 any other failure; with move,
  // the source removal's result.
  [[nodiscard]] static int ServerCopy(const std::string& source, const std::string& destination, bool move,
                                      uint32_t flags, const tavo::az::CopyWait& wait = {}, bool noReplace = false);
  // Replaces the destination's metadata by the source's. False with errno
  // EINVAL for a location without account, container or name or without a
  // client or container.
  [[nodiscard]] static bool CloneMetadata(const std::string& source, const std::string& destination,
                                          uint32_t flags);
  // Deletes the blobs of the directory's hidden metadata folder; with
  // found, stops at the first single-attribute entry ("/S/") and sets it.
  // 0, or -1 when a deletion or the listing failed.
  [[nodiscard]] static int RmStatsDirEntries(const std::shared_ptr<AZClient>& client, const CLOUDURI& directory,
                                             bool* found);
  // The locations whose removal failed, each as container "/" key.
  [[nodiscard]] static std::vector<std::string> BatchRemoveBucketObjects(const std::shared_ptr<AZClient>& client,
                                                                         const std::string& container,
                                                                         const std::vector<CLOUDURI>& locations);
};
