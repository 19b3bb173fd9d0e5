#include "interpose/bodies/attributes/NamespaceBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "common/GlobalOptions.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/NamespaceText.h"
#include "libc/LibcInternals.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

bool Routed(const TranslatedPath& tp) { return tp.flags & (kTpCloud | kTpRewritten); }
bool Rewritten(const TranslatedPath& tp) {
  return (tp.flags & (kTpCloud | kTpRewritten)) == kTpRewritten;
}
const char* PathOf(const TranslatedPath& tp, const char* fallback) {
  return tp.path ? tp.path : fallback;
}
bool IsFakingFd(AlternateFS& ctx, int dirfd) {
  return dirfd != kAtFdCwd && ctx.LookupFakingHandle(dirfd) != nullptr;
}

// unlink, unlinkat and rmdir: only ENOENT from the C library sends a
// removal on to the context.
template <typename Real>
int Removal(AlternateFS* ctx, Real real, int dirfd, const char* path, int flags) {
  if (IsNull(path) || !ctx) return real(dirfd, path, flags);
  if (BadPath(path)) return FailWith(EFAULT);
  if (!*path) return real(dirfd, path, flags);
  errno = ENOENT;
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  const char* translated = PathOf(tp.get(), path);
  bool localFirst = ((flags & AT_REMOVEDIR) && Rewritten(tp.get())) ||
                    (!IsFakingFd(*ctx, dirfd) && !Routed(tp.get()));
  if (localFirst) {
    int rc = real(dirfd, translated, flags);
    if (rc != -1 || errno != ENOENT) return rc;
  }
  return ctx->Remove(dirfd, translated, flags);
}

int RealUnlink(int, const char* path, int) { return real_unlink(path); }
int RealRmdir(int, const char* path, int) { return real_rmdir(path); }
int RealUnlinkat(int dirfd, const char* path, int flags) {
  return real_unlinkat(dirfd, path, flags);
}

// rename, renameat and renameat2 after their own first steps.
int RenameSteps(AlternateFS& ctx, int oldDirfd, const char* from, int newDirfd, const char* to,
                unsigned flags, bool at) {
  TranslatedPathHolder tf(at ? ctx.TranslateAtPathOrCwd(oldDirfd, from, false, 0)
                             : ctx.TranslatePathNoFdLink(from, 0));
  TranslatedPathHolder tt(at ? ctx.TranslateAtPathOrCwd(newDirfd, to, false, 0)
                             : ctx.TranslatePathNoFdLink(to, 0));
  int saved = errno;
  bool local = !ctx.RouteAllPaths() && !Routed(tf.get()) && !Routed(tt.get()) &&
               !(at && (IsFakingFd(ctx, oldDirfd) || IsFakingFd(ctx, newDirfd)));
  if (local) {
    const char* f = PathOf(tf.get(), from);
    const char* t = PathOf(tt.get(), to);
    int rc = !at     ? real_rename(f, t)
             : flags ? real_renameat2(oldDirfd, f, newDirfd, t, flags)
                     : real_renameat(oldDirfd, f, newDirfd, t);
    if (rc == 0) return 0;
    if (flags && (errno == EEXIST || errno == EOPNOTSUPP)) return rc;
  }
  if (Rewritten(tf.get()) != Rewritten(tt.get())) {
    errno = EXDEV;
    return -1;
  }
  int rc = ctx.Rename(oldDirfd, from, newDirfd, to, flags);
  if (rc == 0 && !at) errno = saved;
  return rc;
}

int LinkSteps(AlternateFS* ctx, int oldDirfd, const char* from, int newDirfd, const char* to,
              int flags, bool at) {
  if (!ctx || ctx->Settings().hardlinkMode == 0) {
    return at ? real_linkat(oldDirfd, from, newDirfd, to, flags) : real_link(from, to);
  }
  if (IsNull(from) || IsNull(to)) {
    errno = EFAULT;
    return -1;
  }
  TranslatedPathHolder tf(at ? ctx->TranslateAtPath(oldDirfd, from, nullptr, nullptr)
                             : ctx->TranslatePath(from, 0));
  if (BadPath(from) || BadPath(to)) return FailWith(EFAULT);
  TranslatedPathHolder tt(at ? ctx->TranslateAtPathOrCwd(newDirfd, to, false, 0)
                             : ctx->TranslatePathNoFdLink(to, 0));
  int saved = errno;
  int localError = 0;
  if (!Routed(tf.get())) {
    const char* f = PathOf(tf.get(), from);
    const char* t = PathOf(tt.get(), to);
    int rc = at ? real_linkat(oldDirfd, f, newDirfd, t, flags) : real_link(f, t);
    if (rc >= 0) return rc;
    localError = errno;
  }
  if (ctx->Link(at ? oldDirfd : kAtFdCwd, from, at ? newDirfd : kAtFdCwd, to, flags)) {
    errno = saved;
    return 0;
  }
  if (localError && errno == ENODEV) errno = localError;
  return -1;
}

int SymlinkSteps(AlternateFS* ctx, const char* target, int dirfd, const char* linkPath, bool at) {
  if (IsNull(target) || IsNull(linkPath) || !ctx) {
    return at ? real_symlinkat(target, dirfd, linkPath) : real_symlink(target, linkPath);
  }
  if (BadPath(target) || BadPath(linkPath)) return FailWith(EFAULT);
  int saved = errno;
  TranslatedPathHolder tl(at ? ctx->TranslateAtPathOrCwd(dirfd, linkPath, false, 0)
                             : ctx->TranslatePathNoFdLink(linkPath, 0));
  int localError = 0;
  if (!Routed(tl.get())) {
    const char* l = PathOf(tl.get(), linkPath);
    int rc = at ? real_symlinkat(target, dirfd, l) : real_symlink(target, l);
    if (rc != -1) return 0;
    localError = errno;
  }
  if (ctx->Symlink(at ? dirfd : kAtFdCwd, target, linkPath)) {
    errno = saved;
    return 0;
  }
  if (localError && errno == ENODEV) errno = localError;
  return -1;
}

ssize_t ReadlinkSteps(AlternateFS* ctx, const char* path, char* buf, size_t size) {
  if (IsNull(path) || IsNull(buf) || !ctx) return real_readlink(path, buf, size);
  if (BadPath(path) || BadRecord(buf, size)) return FailWith(EFAULT);
  int saved = errno;
  TranslatedPathHolder tp(ctx->TranslatePath(path, 0));
  if (!Routed(tp.get()) && !(tp.get().flags & kTpOwned)) {
    ssize_t rc = real_readlink(path, buf, size);
    if (rc != -1 || errno != ENOENT) return rc;
  }
  ssize_t rc = ctx->Readlink(path, buf, size, false);
  if (rc != -1) errno = saved;
  return rc;
}

ssize_t ReadlinkatSteps(AlternateFS* ctx, int dirfd, const char* path, char* buf, size_t size) {
  if (IsNull(path) || IsNull(buf) || !ctx) return real_readlinkat(dirfd, path, buf, size);
  if (BadPath(path) || BadRecord(buf, size)) return FailWith(EFAULT);
  int saved = errno;
  std::shared_ptr<HandleClientFile> dir;
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, &dir, nullptr));
  if (!Routed(tp.get()) && !(tp.get().flags & kTpOwned)) {
    ssize_t rc = real_readlinkat(dirfd, path, buf, size);
    if (rc != -1) return rc;
  }
  std::string full = ctx->ResolveAtPath(dirfd, path, &dir);
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(dir.get());
  ssize_t rc = ctx->Readlink(full.c_str(), buf, size, poss && poss->isFaking());
  if (rc != -1) errno = saved;
  return rc;
}

// A fortified read with a request above the buffer: never writes past
// buflen; a longer link ends the process as the C library's check does.
template <typename Body>
ssize_t CheckedRead(Body body, char* buf, size_t size, size_t buflen) {
  if (size <= buflen) return body(buf, size);
  std::vector<char> scratch(buflen + 1);
  ssize_t n = body(scratch.data(), buflen + 1);
  if (n < 0) return n;
  if (size_t(n) > buflen) __chk_fail();
  memcpy(buf, scratch.data(), size_t(n));
  return n;
}

// mknod of a regular file in a cloud folder: the empty file, made by an
// exclusive create (EEXIST when the name is taken, as mknod answers).
int MakeRegularFile(AlternateFS* ctx, int dirfd, const char* path, mode_t mode) {
  int fd = OpenatBody(ctx, dirfd, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) return -1;
  return CloseBody(ctx, fd) == 0 ? 0 : -1;
}

}  // namespace

int UnlinkBody(AlternateFS* ctx, const char* path) {
  return Removal(ctx, RealUnlink, kAtFdCwd, path, 0);
}

int RmdirBody(AlternateFS* ctx, const char* path) {
  return Removal(ctx, RealRmdir, kAtFdCwd, path, AT_REMOVEDIR);
}

int UnlinkatBody(AlternateFS* ctx, int dirfd, const char* path, int flags) {
  return Removal(ctx, RealUnlinkat, dirfd, path, flags);
}

int RemoveBody(AlternateFS* ctx, const char* path) {
  if (!ctx) return real_remove(path);
  int rc = Removal(ctx, RealUnlink, kAtFdCwd, path, 0);
  if (rc != -1 || errno != EISDIR) return rc;
  return Removal(ctx, RealRmdir, kAtFdCwd, path, AT_REMOVEDIR);
}

// The caller's mode reaches the C library unchanged (the kernel applies
// the file-creation mask and default ACLs and keeps the sticky bit); only
// a directory made in the cloud has the mask applied here.
int MkdirBody(AlternateFS* ctx, const char* path, mode_t mode) {
  if (IsNull(path) || !ctx) return real_mkdir(path, mode);
  if (BadPath(path)) return FailWith(EFAULT);
  if (ctx->MkdirAtVirtualRoot(path)) return -1;
  TranslatedPathHolder tp(ctx->TranslatePathNoFdLink(path, 0));
  const char* translated = PathOf(tp.get(), path);
  if (ctx->NamesMigratedTwineFile(translated)) return FailWith(EEXIST);
  if (!Rewritten(tp.get())) {
    if (real_mkdir(translated, mode) == 0) return 0;
  }
  return ctx->Mkdir(kAtFdCwd, translated, CloudMkdirMode(mode));
}

int MkdiratBody(AlternateFS* ctx, int dirfd, const char* path, mode_t mode) {
  if (IsNull(path) || !ctx) return real_mkdirat(dirfd, path, mode);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslateAtPathOrCwd(dirfd, path, false, 0));
  const char* translated = PathOf(tp.get(), path);
  if (translated && translated[0] == '/' && ctx->NamesMigratedTwineFile(translated)) return FailWith(EEXIST);
  if (!IsFakingFd(*ctx, dirfd) && !Routed(tp.get())) {
    if (real_mkdirat(dirfd, translated, mode) == 0) return 0;
  }
  return ctx->Mkdir(dirfd, translated, CloudMkdirMode(mode));
}

int MknodBody(AlternateFS* ctx, const char* path, mode_t mode, dev_t dev) {
  if (IsNull(path) || !ctx) return real_mknod(path, mode, dev);
  if (BadPath(path)) return FailWith(EFAULT);
  return MknodatBody(ctx, kAtFdCwd, path, mode, dev);
}

int MknodatBody(AlternateFS* ctx, int dirfd, const char* path, mode_t mode, dev_t dev) {
  if (IsNull(path) || !ctx) return real_mknodat(dirfd, path, mode, dev);
  if (BadPath(path)) return FailWith(EFAULT);
  // A cloud folder holds regular files only: those are made as an
  // exclusive create would make them; fifos, devices and sockets are
  // refused.
  const bool regular = (mode & S_IFMT) == S_IFREG || (mode & S_IFMT) == 0;
  if (NamesCloudObject(*ctx, dirfd, path))
    return regular ? MakeRegularFile(ctx, dirfd, path, mode) : FailWith(EPERM);
  int rc = real_mknodat(dirfd, path, mode, dev);
  // A cloud URI is no local name, so the C library answers ENOENT.
  if (rc == -1 && (dirfd == kAtFdCwd || path[0] == '/') && !ctx->MatchCloudPath(path, false)) {
    if (regular) return MakeRegularFile(ctx, dirfd, path, mode);
    errno = EPERM;
  }
  return rc;
}

int RenameBody(AlternateFS* ctx, const char* from, const char* to) {
  if (IsNull(from) || IsNull(to) || !ctx) return real_rename(from, to);
  if (BadPath(from) || BadPath(to)) return FailWith(EFAULT);
  std::string_view f = from;
  std::string_view last = f.substr(f.rfind('/') == std::string_view::npos ? 0 : f.rfind('/') + 1);
  if (last == "." || last == "..") {
    errno = EBUSY;
    return -1;
  }
  return RenameSteps(*ctx, kAtFdCwd, from, kAtFdCwd, to, 0, false);
}

int RenameatBody(AlternateFS* ctx, int oldDirfd, const char* from, int newDirfd, const char* to) {
  if (IsNull(from) || IsNull(to) || !ctx) return real_renameat(oldDirfd, from, newDirfd, to);
  if (BadPath(from) || BadPath(to)) return FailWith(EFAULT);
  return RenameSteps(*ctx, oldDirfd, from, newDirfd, to, 0, true);
}

int Renameat2Body(AlternateFS* ctx, int oldDirfd, const char* from, int newDirfd, const char* to,
                  unsigned int flags) {
  if (!ctx) return real_renameat2(oldDirfd, from, newDirfd, to, flags);
  if (IsNull(from) || IsNull(to)) {
    errno = EFAULT;
    return -1;
  }
  return RenameSteps(*ctx, oldDirfd, from, newDirfd, to, flags, true);
  if (BadPath(from) || BadPath(to)) return FailWith(EFAULT);
}

int LinkBody(AlternateFS* ctx, const char* from, const char* to) {
  return LinkSteps(ctx, kAtFdCwd, from, kAtFdCwd, to, 0, false);
}

int LinkatBody(AlternateFS* ctx, int oldDirfd, const char* from, int newDirfd, const char* to,
               int flags) {
  return LinkSteps(ctx, oldDirfd, from, newDirfd, to, flags, true);
}

int SymlinkBody(AlternateFS* ctx, const char* target, const char* linkPath) {
  return SymlinkSteps(ctx, target, kAtFdCwd, linkPath, false);
}

int SymlinkatBody(AlternateFS* ctx, const char* target, int dirfd, const char* linkPath) {
  return SymlinkSteps(ctx, target, dirfd, linkPath, true);
}

ssize_t ReadlinkBody(AlternateFS* ctx, const char* path, char* buf, size_t size) {
  return ReadlinkSteps(ctx, path, buf, size);
}

ssize_t ReadlinkatBody(AlternateFS* ctx, int dirfd, const char* path, char* buf, size_t size) {
  return ReadlinkatSteps(ctx, dirfd, path, buf, size);
}

ssize_t ReadlinkChkBody(AlternateFS* ctx, const char* path, char* buf, size_t size, size_t buflen) {
  if (IsNull(path) || IsNull(buf) || !ctx) return real___readlink_chk(path, buf, size, buflen);
  return CheckedRead([&](char* b, size_t n) { return ReadlinkSteps(ctx, path, b, n); }, buf, size,
                     buflen);
}

ssize_t ReadlinkatChkBody(AlternateFS* ctx, int dirfd, const char* path, char* buf, size_t size,
                          size_t buflen) {
  if (IsNull(path) || IsNull(buf) || !ctx)
    return real___readlinkat_chk(dirfd, path, buf, size, buflen);
  return CheckedRead([&](char* b, size_t n) { return ReadlinkatSteps(ctx, dirfd, path, b, n); },
                     buf, size, buflen);
}

}  // namespace tavo
