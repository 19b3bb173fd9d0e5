#include "interpose/bodies/descriptors/DescriptorControlBodies.h"

#include <fcntl.h>
#include <linux/fiemap.h>

#include "interpose/bodies/BodySupport.h"
#include "interpose/context/AlternateFS.h"
#include "libc/FcntlShape.h"
#include "libc/PointerProbe.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

// The extent flags of the one extent we report: the last one, and its
// data neither block-aligned nor readable in place.
constexpr uint32_t kObjectExtentFlags =
    FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_NOT_ALIGNED;

int RoutedFcntl(AlternateFS* context, RealFcntlFn real, int fd, int cmd, long arg,
                size_t bufferSize) {
  FcntlRoute route = FcntlCommandRoute(cmd);
  AlternateFS* c = route == FcntlRouteNone ? nullptr : Serving(context);
  if (c && route == FcntlRouteBefore) {
    int r = c->Fcntl(kNotHandled, fd, cmd, arg, bufferSize);
    if (r != kNotHandled) return r;
  }
  int r = real(fd, cmd, arg);
  if (c && route == FcntlRouteAfterSuccess && r != -1) return c->Fcntl(r, fd, cmd, arg, bufferSize);
  return r;
}

int KernelFcntl(int fd, int cmd, long arg) { return real_fcntl(fd, cmd, arg); }

}  // namespace

int FcntlBody(AlternateFS* context, RealFcntlFn real, int fd, int cmd, long arg) {
  return RoutedFcntl(context, real, fd, cmd, arg, AlternateFS::kPathQueryBufferSize);
}

void InternalFcntl(AlternateFS* context, int fd, int cmd, long arg, size_t bufferSize) {
  (void)RoutedFcntl(context, KernelFcntl, fd, cmd, arg, bufferSize);
}

int IoctlBody(AlternateFS* context, RealIoctlFn real, int fd, unsigned long request, void* arg) {
  AlternateFS* c = request == kFsIocFiemap ? Serving(context) : nullptr;
  if (!c || !c->LookupHandle(fd)) return real(fd, request, arg);
  auto* map = static_cast<struct fiemap*>(arg);
  if (!map) return FailWith(EINVAL);
  // The header first: only it says how many extents the record holds.
  if (!ProbeWritableRange(map, sizeof *map)) return FailWith(EFAULT);
  if (map->fm_extent_count == 0) return FailWith(EINVAL);
  if (!ProbeWritableRange(map->fm_extents, sizeof map->fm_extents[0])) return FailWith(EFAULT);
  map->fm_mapped_extents = 1;
  struct fiemap_extent& extent = map->fm_extents[0];
  extent.fe_logical = map->fm_start;
  extent.fe_physical = map->fm_start;
  extent.fe_length = map->fm_length;
  extent.fe_flags = kObjectExtentFlags;
  return FailWith(EOPNOTSUPP);
}

int FadviseBody(AlternateFS* context, RealFadviseFn real, int fd, off64_t offset, off64_t length,
                int advice) {
  AlternateFS* c = Serving(context);
  if (c && c->LookupHandle(fd)) return 0;
  return real(fd, offset, length, advice);
}

}  // namespace tavo
