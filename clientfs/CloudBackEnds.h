// Factories of the cloud file systems the process router registers: S3,
// Google Cloud Storage and Azure. Each returns a new back end owned by the
// caller. MakeS3ClientFS is defined with the S3 file system
// (cloud/s3/fs/). Until a cloud's file system is built, its factory returns a
// stand-in that routes and parses like the real one but answers every
// file operation with ENOSYS (readlink with EOPNOTSUPP, "not a link", so
// that paths through it still resolve).
#pragma once

#include <memory>

#include "clientfs/RemoteClientFS.h"

[[nodiscard]] std::unique_ptr<RemoteClientFS> MakeS3ClientFS();
[[nodiscard]] std::unique_ptr<RemoteClientFS> MakeGSClientFS();
[[nodiscard]] std::unique_ptr<RemoteClientFS> MakeAZClientFS();
