// Credentials: the configuration record of one cloud client, filled from the
// credential store, the bucket's credential file and the environment, and
// copied by value into every component that needs a consistent view of it.
// A plain value type: copy it freely; no member refers outside the record.
// Thread-compatible: a client's own record changes only while the client
// is being built, or under its manager's write lock (the POSIX switches).
#pragma once

#include <cstdint>
#include <string>

struct Credentials {
  // How POSIX metadata is handled for a bucket. The persisted copy keeps
  // three bits, so every value stays within 0..7.
  enum class PosixMode : int32_t {
    None = 0,  // nothing stored, or not yet resolved
    Disabled = 1,
    Enabled = 2,
    Unset = 3,  // the bucket says nothing; the file system's setting decides
    EnabledWithMetadata = 4,
    Permissive = 5,
    PermissiveWithMetadata = 6,
  };

  // Kind of S3-compatible server, from the credential file's host key.
  enum ServerType : int32_t {
    kStorageGrid = 0,
    kScality = 1,
    kIbm = 2,
    kCloudian = 3,
    kVipr = 4,
    kDefaultServer = 5,  // Amazon S3, or a server named by no host key
    kMinio = 6,
    kCleversafe = 7,
    kWdActiveScale = 8,
    kGcsInterop = 9,
    kCorvex = 10,
    kOtherServer = 11,
  };

  std::string access_key_id;      // S3 access key id, or the Azure storage key
  std::string secret_access_key;  // S3 only
  std::string session_token;      // S3 only
  std::string account;            // Azure storage account
  std::string endpoint;           // a custom endpoint
  std::string region;             // the credential file's, else the bucket store's
  std::string bucket;             // the bucket served (a scheme root: its client key)
  std::string sas_token;          // the bucket store's Azure shared access signature
  int32_t server_type = kDefaultServer;
  bool path_style = false;
  bool disable_ssl = false;      // plain HTTP
  bool skip_ssl_verify = false;  // no certificate check, for this bucket's client only
  bool keys_missing = false;     // an S3 credential file left a key empty
  bool uses_credential_store = false;
  bool no_delete_objects = false;
  bool no_object_tagging = false;
  bool no_object_acl = false;
  bool directory_markers = false;
  bool no_remote_copy = false;
  bool invalid_dir_detection = false;  // empty prefixes are ignored
  bool no_parallel_listing = false;
  bool no_background_listing = false;
  bool listing_increased_timeout = false;
  int32_t min_part_size_mb = -1;  // -1: not set
  int32_t max_part_size_mb = -1;
  int32_t part_size_mb = -1;
  int32_t part_inc_interval = -1;
  PosixMode posix_mode = PosixMode::Unset;
  bool write_condition = false;  // the bucket accepts conditional writes
  // Length at which a stored path element is split. 250 until a credential
  // file sets max_path_element_size, then derived from it.
  int32_t split_at = 250;
  int32_t max_path_size = 1024;
  int32_t max_path_element_size = 1024;
};
