#include "common/ChildSide.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/ChildProcess.h"
#include "common/EnvMap.h"
#include "common/Folders.h"
#include "common/LauncherExec.h"
#include "libc/RealFunctions.h"

namespace {

std::string ValueOf(const char* name) {
  const char* value = GetEnv(name);
  return value ? value : "";
}

void Append(const char* name, const char* text) {
  SetEnvIfLoaded(name, (ValueOf(name) + text).c_str(), 1);
}

// The edits the start flags ask for, made as library-side changes of the
// child's environment map, so that its exec environment imposes them on
// the C library's environment (with whatever the callback changed there).
void EditEnvironment(uint32_t flags) {
  if (flags & ChildInterceptionOff) {
    Append("TAVO_OPTIONS", " off");
    UnsetEnvIfLoaded("LD_PRELOAD");
  }
  if (flags & ChildDropPreload) {
    UnsetEnvIfLoaded("LD_PRELOAD");
  } else if (flags & ChildStaticOption) {
    // Neither the launcher nor the tracer: a helper such as passfs forks
    // to run in the background, and that fork must not reach a dispatcher.
    if (GetEnv("TAVO_OPTIONS"))
      Append("TAVO_OPTIONS", " -static -tracestatic");
    else if (GetEnv("ZimraViewMode"))
      Append("ZimraViewMode", " -static -tracestatic");
    else
      SetEnvIfLoaded("TAVO_OPTIONS", "-static -tracestatic", 1);
  }
}

// Moves fd above the standard descriptors so that connecting one pipe end
// cannot overwrite another. Returns the new number, or -1.
int LiftAboveStd(int fd, std::vector<int>& lowOriginals) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = real_fcntl(fd, F_DUPFD, 3);
  if (lifted >= 0) lowOriginals.push_back(fd);
  return lifted;
}

// Connects the child's pipe ends to 0, 1 and 2. -1 when any call fails.
int WireChildFds(uint32_t flags, ChildPipes& p, bool stdinConnected) {
  std::vector<int> low;
  int childIn = stdinConnected ? p.in[0] : -1;
  int childOut = p.out[1];
  int childErr = p.err[1];
  if ((childIn = LiftAboveStd(childIn, low)) == -1 && stdinConnected) return -1;
  if ((childOut = LiftAboveStd(childOut, low)) == -1 && p.out[1] >= 0) return -1;
  if ((childErr = LiftAboveStd(childErr, low)) == -1 && p.err[1] >= 0) return -1;

  auto closeFd = [](int fd) { return fd < 0 || real_close(fd) == 0; };
  bool ok = closeFd(p.in[1]) && closeFd(p.out[0]) && closeFd(p.err[0]);
  if (!stdinConnected && p.in[0] >= 0) ok = ok && closeFd(p.in[0]);
  for (int fd : low) ok = ok && closeFd(fd);
  if (!ok) return -1;

  const int ends[3] = {childIn, childOut, childErr};
  for (int target = 0; target < 3; ++target) {
    if (ends[target] < 0) continue;
    if (real_dup2(ends[target], target) != target || real_close(ends[target]) != 0) return -1;
  }
  return 0;
}

}  // namespace

void ChildPipes::CloseAll() {
  for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) {
    if (*fd >= 0) real_close(*fd);
    *fd = -1;
  }
}

void RunChild(uint32_t flags, const std::function<void()>& preExec, const char* path,
              char* const* argv, ChildPipes& p) {
  if (preExec) preExec();

  EditEnvironment(flags);
  EnvPointers pointers;
  EnvStore store;
  char** env = GetEnvMap().BuildExecEnvironment(pointers, store, GetEnviron());

  bool stdinConnected = p.in[0] >= 0 && !(flags & ChildNoStdinPipe);
  if (flags & ChildWaitForPoke) {
    // Hold no write end ourselves, so that the parent's close reaches us as
    // end-of-file; then wait for its '!' or that close.
    char poke;
    ssize_t got = -1;
    if (real_dup2(p.in[0], p.in[1]) >= 0) {
      do got = real_read(p.in[0], &poke, 1);
      while (got < 0 && errno == EINTR);
    }
    if (got < 0) stdinConnected = false;
  }

  if (WireChildFds(flags, p, stdinConnected) != 0) real__exit(128);

  if (InStaticLauncher) {
    // The launcher's environ is not the program's environment: the map is.
    if (flags & ChildSearchPath)
      LauncherExecvp(path, argv);
    else
      LauncherExecve(path, argv);
  } else if (flags & ChildSearchPath) {
    real_execvpe(path, argv, env);
  } else {
    real_execve(path, argv, env);
  }
  real__exit(127);
}
