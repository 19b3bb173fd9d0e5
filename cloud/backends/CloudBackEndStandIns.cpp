// Stand-ins for GSClientFS and AZClientFS until those land; S3's factory is
// the S3 file system's own (cloud/s3/fs).
#include <errno.h>

#include "clientfs/CloudBackEnds.h"
#include "clientfs/UnbuiltCloudClientFS.h"

std::unique_ptr<RemoteClientFS> MakeGSClientFS() {
  return MakeUnbuiltCloudClientFS(Cloud::kGS, ENOSYS);
}
std::unique_ptr<RemoteClientFS> MakeAZClientFS() {
  return MakeUnbuiltCloudClientFS(Cloud::kAZ, ENOSYS);
}
