// GSClientManager: the process-wide registry of GCS clients, the "gs"
// member of the CloudClientManager family. It parses "gs://" and "altgs://"
// paths with the generic parser, builds GSClient objects for the lookup of
// GetClient.h, and keeps each bucket's resolved POSIX mode through the GCS
// file system's metadata cache once that is attached.
//
// Inst creates the instance on first use (ManagerInstance.h: one atomic
// load afterwards, from any thread). A reference must not be used after
// Destroy. In a forked child ForgetAfterFork abandons the parent's manager
// untouched and the next Inst builds a fresh one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/PosixModeStore.h"

class GSClientManager final : public CloudClientManager {
 public:
  [[nodiscard]] static GSClientManager& Inst();
  // Null when none exists; never creates one.
  [[nodiscard]] static GSClientManager* InstIfExists();
  // The GCS file system's shut-down: stops the manager and deletes it.
  static void Destroy();
  // In a forked child: forgets the inherited manager without touching it.
  static void ForgetAfterFork();

  GSClientManager() = default;
  ~GSClientManager() override;

  [[nodiscard]] std::string_view SchemeName() const override { return "gs"; }
  [[nodiscard]] bool IsAlternateUri(std::string_view text) const override;
  // The key from the bucket field of the text alone: the rest of a parse
  // plays no part in it, and every stat looks its client up.
  [[nodiscard]] std::string ClientKeyOf(std::string_view text, bool alternate, bool* hasBucket) override;
  // None without a metadata cache; else the cache's mode, no older than
  // the expiry period.
  [[nodiscard]] PosixMode GetStoredPosixMode(const std::string& bucketUri, const Credentials& credentials) override;
  void StorePosixMode(const std::string& bucketUri, PosixMode mode) override;
  [[nodiscard]] std::shared_ptr<CloudClient> MakeClient(const CLOUDURI& location, bool alternate) override;

  // Set by the GCS file system; null until then. Not owned.
  PosixModeStore* metadataCache = nullptr;
};
