/*
 * One template collects for both record layouts: Plain and Large supply the record type and the
 * matching stream read, and the two exported functions only instantiate it.
 */
#include "interpose/context/directories/ScandirCollect.h"

#include <errno.h>
#include <stdlib.h>

#include <cstring>

#include "interpose/context/directories/DirectoryStreams.h"

namespace {

struct Plain {
  using Record = struct dirent;
  static Record* Read(DirectoryStreams& s, DIR* d) { return s.Readdir(d); }
};
struct Large {
  using Record = struct dirent64;
  static Record* Read(DirectoryStreams& s, DIR* d) { return s.Readdir64(d); }
};

template <typename Kind>
int Collect(DirectoryStreams& streams, DIR* dir, typename Kind::Record*** list,
            int (*filter)(const typename Kind::Record*),
            int (*compare)(const typename Kind::Record**, const typename Kind::Record**)) {
  using Record = typename Kind::Record;
  if (!dir) return -1;
  int saved = errno;
  Record** array = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  for (;;) {
    // A null record means either the end or a failure, and only errno tells them apart. Clearing
    // it each round also wipes what the filter left there.
    errno = 0;
    Record* record = Kind::Read(streams, dir);
    if (!record) break;
    if (filter && filter(record) == 0) continue;
    if (count == capacity) {
      // Capacity runs 0, 1, 3, 7, 15, so nothing is allocated until a record is kept, and an empty
      // result stores a null array.
      size_t grown = 2 * capacity + 1;
      auto* bigger = static_cast<Record**>(realloc(array, grown * sizeof(Record*)));
      if (!bigger) break;
      array = bigger;
      capacity = grown;
    }
    auto* copy = static_cast<Record*>(malloc(sizeof(Record)));
    if (!copy) break;
    std::memcpy(copy, record, sizeof(Record));
    array[count++] = copy;
  }
  // A read error and a failed allocation both arrive here with errno set. The copies are freed,
  // *list stays untouched, and errno is held across the frees.
  if (errno != 0) {
    int error = errno;
    for (size_t i = 0; i < count; ++i) free(array[i]);
    free(array);
    errno = error;
    return -1;
  }
  errno = saved;
  if (compare && count > 1)
    qsort(array, count, sizeof(Record*), reinterpret_cast<int (*)(const void*, const void*)>(compare));
  *list = array;
  return static_cast<int>(count);
}

}  // namespace

int CollectScandir(DirectoryStreams& streams, DIR* dir, struct dirent*** list,
                   ScandirFilter filter, ScandirCompare compare) {
  return Collect<Plain>(streams, dir, list, filter, compare);
}

int CollectScandir64(DirectoryStreams& streams, DIR* dir, struct dirent64*** list,
                     Scandir64Filter filter, Scandir64Compare compare) {
  return Collect<Large>(streams, dir, list, filter, compare);
}
