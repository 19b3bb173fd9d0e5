// HandleTimeSetter: how a stream wrapper applies the file times it held
// back while the stream had unwritten data. The interposition context
// installs its own setter (one that reaches routed paths); until then the
// local setter calls utimensat on the path. The setter must outlive every
// call; install it once at start-up. Thread-safe.
#pragma once

#include <time.h>

#include <string>

class HandleTimeSetter {
 public:
  virtual ~HandleTimeSetter() = default;
  // Sets the access and modification times of an open file (descriptor and
  // path) at once; UTIME_NOW and UTIME_OMIT as for utimensat. 0 or -1 with
  // errno.
  virtual int setTimes(int fd, const std::string& path, const struct timespec times[2]) = 0;
};

[[nodiscard]] HandleTimeSetter& GetHandleTimeSetter();
// null puts the local setter back.
void SetHandleTimeSetter(HandleTimeSetter* setter);
