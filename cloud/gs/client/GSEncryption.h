// The GCS encryption settings of the process: customer-supplied keys for
// writes and reads and a Cloud KMS key name, from GS_ENCRYPTION (with
// TAVO_DIR_SWAP), read afresh on every call so that a change the program
// makes takes effect on its next request. Keys are raw key material used
// byte for byte; they never appear in a log line or an error text. Pure
// functions over the environment map; any thread.
#pragma once

#include <string>

#include "cloud/gs/protocol/GsTypes.h"

struct GSEncryptionSettings {
  std::string writeKey;    // "--sse-write-c-key"
  std::string readKey;     // "--sse-read-c-key": reads and rewrite sources
  std::string kmsKeyName;  // "--sse-kms-key-id": writes without a write key
};

// The parse of a GS_ENCRYPTION value (null: unset) and a TAVO_DIR_SWAP
// value (null: unset). Both a write key and a KMS key name log a WARNING;
// the write key then wins in GSWriteEncryptionOption.
[[nodiscard]] GSEncryptionSettings ParseGSEncryption(const char* value, const char* swap);
[[nodiscard]] GSEncryptionSettings LoadGSEncryptionSettings();

// The customer-supplied key of reads; empty without a read key.
[[nodiscard]] tavo::gs::EncryptionKey GSReadEncryptionOption();

struct GSWriteOptions {
  tavo::gs::EncryptionKey key;  // the write key, when set
  std::string kmsKeyName;       // only when no write key is set
};
[[nodiscard]] GSWriteOptions GSWriteEncryptionOption();

struct GSRewriteOptions {
  tavo::gs::EncryptionKey sourceKey;       // the read key
  tavo::gs::EncryptionKey destinationKey;  // the write key
  std::string destinationKmsKeyName;       // only without a write key
};
[[nodiscard]] GSRewriteOptions GSRewriteEncryptionOptions();
