// S3ClientManager: the process-wide registry of S3 clients, the S3 member
// of the CloudClientManager family. It parses S3 paths (access-point ARNs
// included), tells the alternate "alts3://" scheme apart, builds S3Client
// objects for the lookup of GetClient.h, keeps per-bucket POSIX modes
// through the S3 file system's metadata cache once that is attached, and
// parses AWS_S3OPTIONS for every request that needs it.
//
// Inst creates the one instance on first use under GetCloudGlobalMutex and
// publishes it with an atomic exchange: afterwards it costs one atomic
// load, from any thread. A reference must not be used after
// S3ClientManagerShutdown(true). In a forked child S3ClientManagerDropInChild
// abandons the parent's manager (its locks, clients and connections belong
// to the parent) and the next Inst builds a fresh one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/PosixModeStore.h"
#include "cloud/s3/client/S3RequestOptions.h"

class S3ClientManager final : public CloudClientManager {
 public:
  // The process-wide instance, created (with the protocol layer's global
  // set-up) on first use. Throws what that set-up throws, publishing
  // nothing.
  [[nodiscard]] static S3ClientManager& Inst();

  S3ClientManager();
  ~S3ClientManager() override;

  [[nodiscard]] std::string_view SchemeName() const override { return "s3"; }
  // ParseS3Uri of a copy of the text.
  [[nodiscard]] CLOUDURI ParseUri(std::string_view text) override;
  [[nodiscard]] bool IsAlternateUri(std::string_view text) const override;
  // The bucket of a text that is no ARN is its third "/"-separated field,
  // as ParseS3Uri finds it: no copy of the text, no parse of the rest.
  [[nodiscard]] std::string ClientKeyOf(std::string_view text, bool alternate, bool* hasBucket) override;
  // None without a metadata cache; else the cache's mode, no older than the
  // expiry period (one day for StorageGRID servers).
  [[nodiscard]] PosixMode GetStoredPosixMode(const std::string& bucketUri,
                                             const Credentials& credentials) override;
  void StorePosixMode(const std::string& bucketUri, PosixMode mode) override;
  [[nodiscard]] std::shared_ptr<CloudClient> MakeClient(const CLOUDURI& location,
                                                        bool alternate) override;

  // True when the path holds "arn:aws" and at most six ":".
  [[nodiscard]] static bool IsArnPath(std::string_view path);
  // AWS_S3OPTIONS (or this process's private override) and TAVO_DIR_SWAP,
  // read afresh on every call.
  [[nodiscard]] static S3RequestOptions ParseS3Options();

  // Set by the S3 file system; null until then. Not owned.
  PosixModeStore* metadataCache = nullptr;
};

// The S3 file system's shut-down: marks the manager shutting down; with
// destroy, also destroys it and ends the protocol layer's global state.
void S3ClientManagerShutdown(bool destroy);
// In a forked child: forgets the inherited manager without touching it.
void S3ClientManagerDropInChild();

// The maximum age of a stored POSIX mode for a server kind, milliseconds.
[[nodiscard]] int64_t StoredPosixModeMaxAgeMs(int32_t serverType);
