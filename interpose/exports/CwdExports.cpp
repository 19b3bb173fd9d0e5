// The working-directory family. The kernel cannot hold a cloud directory
// as the working directory, so chdir and fchdir into one change the
// context's virtual working directory (VirtualCwd) and getcwd and its
// relatives report it; a change into a local directory goes to the real
// call and ends the virtual one.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "interpose/bodies/directories/CwdBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"

using namespace tavo;

TAVO_EXPORT int chdir(const char* path) try { return ChdirBody(ServingContext(), path); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fchdir(int fd) try { return FchdirBody(ServingContext(), fd); } TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT char* getcwd(char* buf, size_t size) try {
  return GetcwdBody(ServingContext(), buf, size);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* getwd(char* buf) try { return GetwdBody(ServingContext(), buf); } TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* get_current_dir_name() try {
  return GetCurrentDirNameBody(ServingContext());
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* __getcwd_chk(char* buf, size_t size, size_t buflen) try {
  return GetcwdChkBody(ServingContext(), buf, size, buflen);
} TAVO_EXPORT_BOUNDARY(nullptr)
