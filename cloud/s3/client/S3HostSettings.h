// What the S3 client set-up reads from its surroundings: the proxy
// variables, whether the host is an EC2 instance (two kernel files), and
// the summary of the read path's download settings that every set-up logs.
// ParseProxyVariable changes only the configuration it is given; the probe
// keeps nothing and reads its files again on each call (through the real_
// stubs). Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/s3/protocol/S3ProtocolClient.h"

// Reads the proxy variable `name` into the configuration's proxy settings;
// true when it was used. A value is used only when it begins with
// "http://" or "https://" and ends in a host, ":" and a decimal port; any
// other value is logged (its password masked) and left alone.
bool ParseProxyVariable(const char* name, tavo::s3::S3ClientConfig& config);

// Splits [begin, end) at its first ":". Nothing changes for an empty
// range; without a ":" the whole range is `first` and `second` stays.
void SplitAtColon(const char* begin, const char* end, std::string& first, std::string& second);

// Whether either probe file holds a line with "EC2" or "ec2".
[[nodiscard]] bool IsRunningOnEc2();

// The two probe files ("/sys/hypervisor/uuid" and
// "/sys/devices/virtual/dmi/id/sys_vendor"); tests point them elsewhere.
// Empty texts put the kernel's files back.
void SetEc2ProbePaths(const std::string& hypervisorUuid, const std::string& systemVendor);

// Twelve "tavo: [TRACE]\t" lines of the read path's download settings.
[[nodiscard]] std::string DownstreamConfigurationText();

// Read-ahead chunks: the installed memory in whole GiB (1 below 1 GiB),
// or TAVO_DL_CHUNKS; at most 12800, below 9 becomes 8. Once per process.
[[nodiscard]] uint64_t GetReadAheadChunks();
[[nodiscard]] uint64_t ReadAheadChunksFrom(uint64_t totalMemoryBytes, const char* text);

// Download threads: DownloadThreadsFrom (common/ReaderSettings.h) over the
// online processors. Once per process.
[[nodiscard]] uint64_t GetDownloadThreads();
