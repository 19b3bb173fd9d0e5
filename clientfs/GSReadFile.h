// The GCS instance of the cloud read file: paths parse as GCS locations
// ("bucket/object"), and the bucket's client comes from the process-wide
// GSClientManager.
#pragma once

#include <memory>
#include <string>

#include "clientfs/CloudClientReadFile.h"
#include "cloud/gs/client/GSClient.h"
#include "readers/GSReaderCloud.h"

template <>
struct ReadFileCloud<GSClient> {
  static CLOUDURI Parse(const std::string& path);
  static std::shared_ptr<GSClient> ClientFor(const std::string& path);
};

using GSClientReadFile = CloudClientReadFile<GSClient>;
