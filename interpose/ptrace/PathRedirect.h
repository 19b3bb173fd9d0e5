// Path redirection of traced programs: which calls of a traced process go
// through the pass-through mount (NeedsMount, which starts the mount on
// the first such call), the canonical absolute form of a path that the
// mount mirrors (CanonicalPath), and putting the mount folder in front of
// it. Runs on tracer threads; paths are resolved with the real C library
// functions of the tracing process. The process-wide redirected pids and
// the "mount unavailable" flag are shared by every tracer thread.
#pragma once

#include <memory>
#include <string>

class FuseMountLifetime;
class PTraceDataSysCall;

// NeedsMount's kinds.
inline constexpr int kRedirectPlain = 0;
inline constexpr int kRedirectOpenDirectory = 1;
inline constexpr int kRedirectCreate = 2;

// Whether the call of stop's tracee naming path (relative to dirfd, -100
// for none) must go through the mount. The first yes of a handler fills
// mountRef through the mount source; once filled, or once the pid was
// redirected, every path answers yes.
[[nodiscard]] bool NeedsMount(std::shared_ptr<FuseMountLifetime>& mountRef,
                              const std::string& path, const PTraceDataSysCall& stop, int kind,
                              int dirfd);

// The absolute path the mount mirrors: a cloud location in its scheme form
// becomes the virtual root, "/", the scheme and the rest (s3://b/k gives
// /tavo//s3/b/k); a path under the virtual root stays; any other path has
// its links resolved, the last component only when noFollow is false.
// Relative paths are taken against the tracing process's directory.
[[nodiscard]] std::string CanonicalPath(const std::string& path, bool noFollow);

// False under "/dev/", "/proc/" or the mount folder (and for every path
// while no mount folder is set).
[[nodiscard]] bool IsMountable(const std::string& path);
[[nodiscard]] std::string PrependMount(const std::string& path);
// path without the mount folder in front, when it lies inside it.
[[nodiscard]] std::string StripMountFolder(const std::string& path);
// The path behind a descriptor of the tracee, as the program knows it.
[[nodiscard]] std::string FdPathInside(const PTraceDataSysCall& stop, int fd);
// The tracee's working directory, as the program knows it ("" when unreadable).
[[nodiscard]] std::string TraceeCwd(int pid);
[[nodiscard]] bool IsRedirectedPid(int pid);

// Where NeedsMount obtains the mount: AcquireFuseMount unless a test says.
using MountSource = std::shared_ptr<FuseMountLifetime> (*)();
void SetMountSourceForTest(MountSource source);
// Forgets the redirected pids and the unavailable flag (tests).
void ResetRedirectStateForTest();
