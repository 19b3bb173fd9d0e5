// The Azure instance of the cloud read file: paths parse as Azure locations
// ("account/container/blob"), and the container's client comes from the
// process-wide AZClientManager.
#pragma once

#include <memory>
#include <string>

#include "clientfs/CloudClientReadFile.h"
#include "cloud/az/client/AZClient.h"
#include "readers/AZReaderCloud.h"

template <>
struct ReadFileCloud<AZClient> {
  static CLOUDURI Parse(const std::string& path);
  static std::shared_ptr<AZClient> ClientFor(const std::string& path);
};

using AZClientReadFile = CloudClientReadFile<AZClient>;
