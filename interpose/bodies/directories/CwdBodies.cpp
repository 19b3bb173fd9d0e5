#include "interpose/bodies/directories/CwdBodies.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/GlobalOptions.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/directories/CwdAnswers.h"
#include "interpose/context/directories/VirtualCwd.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

bool VirtualInForce(AlternateFS& context) { return !context.Cwd()->cloudCwd.empty(); }

// getcwd's failures that no virtual directory can mend.
bool FinalGetcwdError(int error) {
  return error == ENOMEM || error == EFAULT || error == EINVAL || error == ERANGE;
}

// The path of a descriptor that is not ours: the /proc/self/fd link.
bool LinkTargetOf(int fd, std::string* path) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  struct stat st;
  if (real_stat(link.c_str(), &st) != 0) return false;
  std::string target(4096, '\0');
  for (;;) {
    ssize_t n = real_readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      *path = target;
      return true;
    }
    target.resize(2 * target.size());
  }
}

}  // namespace

int ChdirBody(AlternateFS* context, const char* path) noexcept {
  if (!context || IsNull(path)) return real_chdir(path);
  if (BadPath(path)) return FailWith(EFAULT);
  int saved = errno;
  TranslatedPath tp = context->TranslatePathNoFdLink(path, 1);
  bool routed = tp.RoutedAtOnce();
  ReleaseTranslatedPath(tp);
  if ((!VirtualInForce(*context) || path[0] == '/') && !routed && real_chdir(path) == 0) {
    context->RefreshCwd(path[0] != '/');
    return 0;
  }
  if (context->Chdir(path, false, false)) {
    if (routed) (void)real_chdir(path);  // the kernel's directory follows where it can
    errno = saved;
    return 0;
  }
  if (errno != ENODEV) return -1;
  int rc = real_chdir(path);
  // Every successful real change ends the virtual directory.
  if (rc == 0) context->RefreshCwd(path[0] != '/');
  return rc;
}

int FchdirBody(AlternateFS* context, int fd) noexcept {
  if (!context) return real_fchdir(fd);
  int saved = errno;
  if (real_fchdir(fd) == 0) {
    context->RefreshCwd(true);
    errno = saved;
    return 0;
  }
  int localError = errno;
  std::string path;
  if (auto handle = context->LookupHandle(fd)) {
    path = handle->name();
  } else if (!LinkTargetOf(fd, &path)) {
    errno = localError;
    return -1;
  }
  if (context->Chdir(path.c_str(), true, false)) {
    errno = saved;
    return 0;
  }
  errno = localError;
  return -1;
}

char* GetcwdBody(AlternateFS* context, char* buf, size_t size) noexcept {
  if (!context || (buf && size == 0)) return real_getcwd(buf, size);
  int saved = errno;
  if (!VirtualInForce(*context)) {
    if (char* answer = real_getcwd(buf, size)) return answer;
    if (FinalGetcwdError(errno)) return nullptr;
  }
  if (BadRecord(buf, size)) return NullWith(EFAULT);
  char* answer = AnswerGetcwd(context->Cwd()->shownCwd, buf, size);
  if (answer) errno = saved;
  return answer;
}

char* GetwdBody(AlternateFS* context, char* buf) noexcept {
  if (!context) return real_getwd(buf);
  int saved = errno;
  if (!VirtualInForce(*context))
    if (char* answer = real_getwd(buf)) return answer;
  if (BadRecord(buf, PATH_MAX)) return NullWith(EFAULT);
  char* answer = AnswerGetwd(context->Cwd()->shownCwd, buf);
  if (answer) errno = saved;
  return answer;
}

char* GetCurrentDirNameBody(AlternateFS* context) noexcept {
  if (!context) return real_get_current_dir_name();
  int saved = errno;
  if (!VirtualInForce(*context))
    if (char* answer = real_get_current_dir_name()) return answer;
  char* answer = AnswerCurrentDirName(context->Cwd()->shownCwd);
  if (answer) errno = saved;
  return answer;
}

char* GetcwdChkBody(AlternateFS* context, char* buf, size_t size, size_t buflen) noexcept {
  if (!context) return real___getcwd_chk(buf, size, buflen);
  if (!buf || size == 0 || buflen == 0) return real_getcwd(buf, size);
  int saved = errno;
  if (!VirtualInForce(*context))
    if (char* answer = real___getcwd_chk(buf, size, buflen)) return answer;
  if (BadRecord(buf, size)) return NullWith(EFAULT);
  char* answer = AnswerGetcwdChk(context->Cwd()->shownCwd, buf, size, buflen);
  if (answer) errno = saved;
  return answer;
}

}  // namespace tavo
