/*
 * Decides which later opens a forwarding test file can serve, and answers copy requests for both
 * wrapper kinds.
 */
#include "clientfs/TestLocalClientFile.h"

#include <errno.h>
#include <fcntl.h>

bool TestWrapLocalClientFile::canShareFor(int flags) {
  int mine = flags_ & O_ACCMODE;
  // Bit 0 is clear for O_RDONLY (0) and O_RDWR (2) and set for O_WRONLY (1), so a write-only file
  // serves an O_PATH open only if it was opened with O_PATH itself.
  if (flags & O_PATH) return (flags_ & O_PATH) || (flags_ & 1) == 0;
  switch (flags & O_ACCMODE) {
    case O_RDWR:
      return mine == O_RDWR;
    case O_WRONLY:
      return mine == O_WRONLY || mine == O_RDWR;
    case O_RDONLY:
      return (flags_ & 1) == 0;
    default:
      return false;
  }
}

int64_t TestWrapLocalClientFile::copyFrom(ClientFile* source, int64_t count,
                                          int64_t sourceOffset, int64_t expectedPosition) {
  auto* other = dynamic_cast<TestWrapLocalClientFile*>(source);
  if (!other) {
    errno = EXDEV;
    return -1;
  }
  // Both wrappers come off here, so the inner file copies from another inner file.
  return inner_->copyFrom(other->inner_.get(), count, sourceOffset, expectedPosition);
}

int64_t TestMinWrapLocalClientFile::copyFrom(ClientFile*, int64_t, int64_t, int64_t) {
  errno = EOPNOTSUPP;
  return -1;
}
