// Stand-ins for S3ClientFS, GSClientFS and AZClientFS until those land.
#include <errno.h>

#include "clientfs/CloudBackEnds.h"
#include "clientfs/UnbuiltCloudClientFS.h"

std::unique_ptr<RemoteClientFS> MakeS3ClientFS() {
  return MakeUnbuiltCloudClientFS(Cloud::kS3, ENOSYS);
}
std::unique_ptr<RemoteClientFS> MakeGSClientFS() {
  return MakeUnbuiltCloudClientFS(Cloud::kGS, ENOSYS);
}
std::unique_ptr<RemoteClientFS> MakeAZClientFS() {
  return MakeUnbuiltCloudClientFS(Cloud::kAZ, ENOSYS);
}
