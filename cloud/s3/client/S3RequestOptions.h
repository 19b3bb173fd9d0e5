// S3RequestOptions: the per-request settings of AWS_S3OPTIONS (server-side
// encryption, customer-provided keys, KMS key, storage class, canned ACL),
// parsed afresh for every request that needs them, so a change of the
// variable takes effect with the next request. The customer keys are
// secrets: they never reach a log line or an error text. A value type;
// the parsers keep no state and any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/s3/protocol/S3Types.h"

struct S3RequestOptions {
  int32_t serverSideEncryption = 0;  // 0 none, 1 AES256, 2 aws:kms
  std::string writeKeyAlgorithm;     // customer key of requests that write objects
  std::string writeKey;              // Base64 of the raw key
  std::string writeKeyMd5;           // Base64 of the raw key's MD5 digest
  std::string readKeyAlgorithm;      // customer key of requests that read objects
  std::string readKey;
  std::string readKeyMd5;
  std::string kmsKeyId;
  int32_t storageClass = 0;  // 0 not set, 1 STANDARD, 2 REDUCED_REDUNDANCY, 3 STANDARD_IA
  int32_t cannedAcl = 0;     // 0 not set, 1 private ... 7 bucket-owner-full-control
};

// The options text (null: unset) and TAVO_DIR_SWAP's value (null: unset)
// as one record.
[[nodiscard]] S3RequestOptions ParseS3OptionsText(const char* options, const char* dirSwap);

// 1..7 for "private_", "public_read", "public_read_write",
// "authenticated_read", "aws_exec_read", "bucket_owner_read",
// "bucket_owner_full_control"; 0 for anything else.
[[nodiscard]] int32_t ParseCannedAcl(std::string_view name);

// What a request that creates an object sends (the write triple), and
// the key of a request that reads one (the read triple).
[[nodiscard]] tavo::s3::WriteOptions ToWriteOptions(const S3RequestOptions& options);
[[nodiscard]] tavo::s3::CustomerKey WriteCustomerKey(const S3RequestOptions& options);
[[nodiscard]] tavo::s3::CustomerKey ReadCustomerKey(const S3RequestOptions& options);

// The process-private value that replaces AWS_S3OPTIONS for this process
// only (the alternate client's ALT_AWS_S3OPTIONS): programs the process
// starts never see it; nullopt removes it. Thread-safe.
void SetS3OptionsOverride(std::optional<std::string> options);
[[nodiscard]] std::optional<std::string> GetS3OptionsOverride();
