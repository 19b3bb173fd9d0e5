// Factories of the cloud file systems the process router registers: S3,
// Google Cloud Storage and Azure. Each returns a new back end owned by the
// caller. Each is defined with its cloud's file system (cloud/s3/fs/,
// cloud/gs/fs/, cloud/az/fs/).
#pragma once

#include <memory>

#include "clientfs/RemoteClientFS.h"

[[nodiscard]] std::unique_ptr<RemoteClientFS> MakeS3ClientFS();
[[nodiscard]] std::unique_ptr<RemoteClientFS> MakeGSClientFS();
[[nodiscard]] std::unique_ptr<RemoteClientFS> MakeAZClientFS();
