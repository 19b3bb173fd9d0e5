// The scandir family over the context's directory streams: every record
// the filter keeps is copied into a block of the program's malloc and the
// array grows with the program's realloc, so the program releases both
// with free, as with the C library's scandir. The caller opened the
// stream and closes it afterwards. No locks beyond the streams' own.
#pragma once

#include <dirent.h>

class DirectoryStreams;

using ScandirFilter = int (*)(const struct dirent*);
using ScandirCompare = int (*)(const struct dirent**, const struct dirent**);
using Scandir64Filter = int (*)(const struct dirent64*);
using Scandir64Compare = int (*)(const struct dirent64**, const struct dirent64**);

// The number of records stored in *list, or -1 with errno (a null stream
// keeps the errno of its open; ENOMEM when the program's allocator fails).
[[nodiscard]] int CollectScandir(DirectoryStreams& streams, DIR* dir, struct dirent*** list,
                                 ScandirFilter filter, ScandirCompare compare);
[[nodiscard]] int CollectScandir64(DirectoryStreams& streams, DIR* dir, struct dirent64*** list,
                                   Scandir64Filter filter, Scandir64Compare compare);
