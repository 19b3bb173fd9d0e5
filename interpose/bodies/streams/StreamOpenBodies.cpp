#include "interpose/bodies/streams/StreamOpenBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/bodies/streams/StreamCallBodies.h"
#include "interpose/context/streams/PlaceholderFdopen.h"
#include "interpose/context/streams/StreamMode.h"
#include "interpose/context/streams/StreamRegistry.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

constexpr int kOpenTranslation = 1;

// fclose's close mode: the handle's own descriptor, or a duplicate the C
// library closes with the stream.
int StreamCloseMode(const std::shared_ptr<HandleClientFile>& handle, int fd) {
  return handle->fd() == fd ? AlternateFS::kCloseStreamOwn : AlternateFS::kCloseStream;
}

// Whether a local create of `path` could succeed: its folder exists
// locally. The C library's freopen closes the stream before it opens, so a
// local failure can no longer be handed to the open back end; a writing
// freopen of a path whose folder is not local goes to the back end first.
bool LocalFolderExists(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  return real_stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FILE* FopenBody(AlternateFS* context, RealFopenFn real, const char* path, const char* mode) {
  AlternateFS* fs = Serving(context);
  if (!fs || !path || !mode) return real(path, mode);
  int entryErrno = errno;
  StreamMode parsed = ParseStreamMode(mode);
  if (!parsed.valid) return errno = EINVAL, nullptr;
  TranslatedPathHolder translated(fs->TranslatePath(path, kOpenTranslation));
  const char* target = translated.get().path ? translated.get().path : path;
  if (!translated.get().RoutedAtOnce() &&
      (parsed.readOnly || !fs->InterceptLocalWrites(target))) {
    if (FILE* stream = real(target, mode)) {
      fs->ForgetRedirectedFd(fileno(stream));
      fs->Streams().RegisterStream(stream, false);
      return stream;
    }
    // The path is there but refuses this open: the open back end would
    // truncate or bypass what the local file system just refused.
    if (IsFinalLocalOpenError(errno)) return nullptr;
  }
  std::shared_ptr<HandleClientFile> handle = fs->wrap_open(target, parsed.openFlags, 0666, false);
  if (!handle) return nullptr;
  errno = 0;
  int own = handle->fd();
  int fd = real_dup(own);
  if (fd < 0) return nullptr;
  if (!fs->RenumberHandle(own, fd, handle)) {
    real_close(fd);
    return errno = EINVAL, nullptr;
  }
  FILE* stream = FdopenOnPlaceholder(fd, mode, parsed.writing);
  if (!stream) {
    // No stream to close the descriptor later: close it now and report why.
    int error = errno;
    CloseBody(fs, fd);
    return errno = error, nullptr;
  }
  fs->Streams().RegisterStream(stream, true);
  errno = entryErrno;
  return stream;
}

FILE* FreopenBody(AlternateFS* context, RealFreopenFn real, const char* path, const char* mode,
                  FILE* stream) {
  AlternateFS* fs = Serving(context);
  if (!fs || !path || !mode || !stream) return real(path, mode, stream);
  int entryErrno = errno;
  int fd = fileno(stream);
  std::shared_ptr<HandleClientFile> old = fs->LookupHandle(fd);
  TranslatedPathHolder translated(fs->TranslatePath(path, kOpenTranslation));
  std::string target = translated.get().path ? translated.get().path : path;
  StreamMode parsed = ParseStreamMode(mode);
  if (!parsed.valid) {
    FcloseBody(fs, stream);
    return errno = EINVAL, nullptr;
  }
  bool local = !translated.get().RoutedAtOnce() && !old &&
               (parsed.writing ? !fs->InterceptLocalWrites(target.c_str()) &&
                                     LocalFolderExists(target)
                               : fs->TestLocalPath(fs->Selector().GetLocalClientFS(),
                                                   target.c_str(), false, false));
  if (local) {
    fs->Streams().UnregisterStream(stream);
    FILE* result = real(target.c_str(), mode, stream);
    fs->Streams().RegisterStream(result, false);
    return result;
  }
  if (target.empty()) {
    target = fs->ResolveAtPath(fd, "", nullptr);
    if (target.empty()) {
      FcloseBody(fs, stream);
      return errno = EINVAL, nullptr;
    }
  }
  std::shared_ptr<HandleClientFile> handle =
      fs->wrap_open(target.c_str(), parsed.openFlags, 0666, false);
  if (!handle) {
    int error = errno;
    FcloseBody(fs, stream);
    return errno = error, nullptr;
  }
  // An ordinary stream may still buffer output for its old file.
  if (!old) real_fflush(stream);
  int own = handle->fd();
  if (real_dup2(own, fd) < 0) {
    CloseBody(fs, own);
    FcloseBody(fs, stream);
    return errno = EINVAL, nullptr;
  }
  if (old) (void)fs->CloseHandle(fd, StreamCloseMode(old, fd));
  (void)fs->RenumberHandle(own, fd, handle);  // fd was just made ours; the answer adds nothing
  errno = entryErrno;
  return stream;
}

FILE* FdopenBody(AlternateFS* context, int fd, const char* mode) {
  AlternateFS* fs = Serving(context);
  if (!fs || !mode) return real_fdopen(fd, mode);
  int entryErrno = errno;
  if (fs->LookupHandle(fd)) {
    StreamMode parsed = ParseStreamMode(mode);
    if (!parsed.valid) return errno = EINVAL, nullptr;
    errno = entryErrno;
    FILE* stream = FdopenOnPlaceholder(fd, mode, parsed.writing);
    fs->Streams().RegisterStream(stream, true);
    return stream;
  }
  errno = entryErrno;
  FILE* stream = real_fdopen(fd, mode);
  fs->Streams().RegisterStream(stream, false);
  return stream;
}

int FcloseBody(AlternateFS* context, FILE* stream) {
  AlternateFS* fs = Serving(context);
  if (!fs) return real_fclose(stream);
  int fd = fileno(stream);
  fs->Streams().UnregisterStream(stream);
  std::shared_ptr<HandleClientFile> handle = fs->LookupHandle(fd);
  if (!handle) return real_fclose(stream);
  (void)fs->CloseHandle(fd, StreamCloseMode(handle, fd));  // leaves fd to the C library
  handle.reset();
  int result = real_fclose(stream);
  // A standard stream on a handle never reports a failed close.
  if (fd >= 0 && fd <= 2 && result == EOF) {
    errno = 0;
    result = 0;
  }
  return result;
}

int FcloseallBody(AlternateFS* context) {
  AlternateFS* fs = Serving(context);
  if (!fs) return real_fcloseall();
  fs->Streams().CloseHandleStreams([fs](FILE* stream) { FcloseBody(fs, stream); });
  return real_fcloseall();
}

int FflushBody(AlternateFS* context, FILE* stream) {
  AlternateFS* fs = Serving(context);
  if (!fs) return real_fflush(stream);
  if (stream) {
    // An ordinary stream has neither a handle nor a record to look up.
    int fd = RoutableDescriptor(fs, stream, -1);
    if (fd < 0) return real_fflush(stream);
    if (fs->HasRedirectedRecord(fd)) return 0;
    if (std::shared_ptr<HandleClientFile> handle = fs->LookupHandle(fd)) {
      (void)fs->RefreshHandleOwnership(handle, false);
      (void)fs->SyncHandle(handle);  // fflush of a routed stream reports success
      return 0;
    }
    return real_fflush(stream);
  }
  return fs->Streams().FlushOrdinaryStreams([](FILE* s) { return real_fflush(s); },
                                            [fs] { return fs->FindHandle(1) ? 0 : real_fflush(stdout); });
}

}  // namespace tavo
