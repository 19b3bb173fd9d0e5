// AZClientManager: the process-wide registry of Azure clients, the "az"
// member of the CloudClientManager family. It parses "az://" and "altaz://"
// paths into account, container, prefix and name, keys each container's
// client by account "_" container (account "_alt_" container for the
// alternate set), builds AZClient objects for the lookup of GetClient.h,
// keeps each container's resolved POSIX mode through the Azure metadata
// cache once that is attached, and owns one cancellation token that its
// shut-down cancels.
//
// Inst creates the instance on first use (ManagerInstance.h). A reference
// must not be used after Destroy. In a forked child ForgetAfterFork
// abandons the parent's manager untouched and the next Inst builds a fresh
// one with a fresh token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/az/protocol/AzCancellation.h"
#include "cloud/client/CloudClientManager.h"
#include "cloud/client/PosixModeStore.h"

// A cancellation source behind one Cancel; listings and downloads carry
// its token. Thread-safe; cancelled for good.
class AZCancellationToken {
 public:
  void Cancel() { source_.Cancel(); }
  [[nodiscard]] bool IsCancelled() const { return source_.IsCancelled(); }
  [[nodiscard]] tavo::az::CancellationToken Token() const { return source_.Token(); }

 private:
  tavo::az::CancellationSource source_;
};

class AZClientManager final : public CloudClientManager {
 public:
  [[nodiscard]] static AZClientManager& Inst();
  [[nodiscard]] static AZClientManager* InstIfExists();
  // Marks the process-wide manager shutting down and cancels its token;
  // keeps the object.
  static void ShutdownInst();
  // Shutdown, then deletes the manager; the next Inst makes a new one.
  static void Destroy();
  static void ForgetAfterFork();

  AZClientManager();
  ~AZClientManager() override;

  [[nodiscard]] std::string_view SchemeName() const override { return "az"; }
  [[nodiscard]] std::shared_ptr<void> GetCancellationToken() override { return token_; }
  [[nodiscard]] const std::shared_ptr<AZCancellationToken>& Token() const { return token_; }
  [[nodiscard]] CLOUDURI ParseUri(std::string_view text) override;
  [[nodiscard]] bool IsAlternateUri(std::string_view text) const override;
  [[nodiscard]] PosixMode GetStoredPosixMode(const std::string& bucketUri, const Credentials& credentials) override;
  void StorePosixMode(const std::string& bucketUri, PosixMode mode) override;
  [[nodiscard]] std::string ClientKey(const CLOUDURI& location, bool alternate) const override;
  // The key from the account and container fields of the text alone: the
  // rest of a parse plays no part in it, and every stat looks its client up.
  [[nodiscard]] std::string ClientKeyOf(std::string_view text, bool alternate, bool* hasBucket) override;
  [[nodiscard]] std::shared_ptr<CloudClient> MakeClient(const CLOUDURI& location, bool alternate) override;

  // Set by the Azure file system; null until then. Not owned.
  PosixModeStore* metadataCache = nullptr;

 private:
  std::shared_ptr<AZCancellationToken> token_ = std::make_shared<AZCancellationToken>();
};
