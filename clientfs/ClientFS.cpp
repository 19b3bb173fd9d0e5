#include "clientfs/ClientFS.h"

#include <errno.h>

int ClientFS::copyFile(const std::string&, const std::string&, int64_t) {
  errno = EOPNOTSUPP;
  return -1;
}
