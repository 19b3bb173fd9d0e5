#include "common/ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>

#include "common/ChildSide.h"
#include "libc/RealFunctions.h"

namespace {

void CloseIfOpen(int& fd) {
  if (fd >= 0) real_close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
  CloseFd(stdin_);
  CloseFd(stdout_);
  CloseFd(stderr_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  CloseFd(stdin_);
  CloseFd(stdout_);
  CloseFd(stderr_);
  pid_ = other.pid_;
  status_ = other.status_;
  stdin_ = other.stdin_;
  stdout_ = other.stdout_;
  stderr_ = other.stderr_;
  other.pid_ = other.status_ = other.stdin_ = other.stdout_ = other.stderr_ = -1;
  return *this;
}

void ChildProcess::Reset() {
  CloseFd(stdin_);
  CloseFd(stdout_);
  CloseFd(stderr_);
  pid_ = -1;
  status_ = 0;
  stdin_ = stdout_ = stderr_ = -1;
}

void ChildProcess::CloseFd(int& fd) { CloseIfOpen(fd); }

std::pair<pid_t, int> ChildProcess::Release(bool stdinEnd) {
  int& end = stdinEnd ? stdin_ : stdout_;
  std::pair<pid_t, int> released{pid_, end};
  end = -1;
  pid_ = -1;
  return released;
}

bool ChildProcess::Start(uint32_t flags, const std::function<void()>& preExec, const char* path,
                         char* const* argv, int argc) {
  Reset();
  if (argc < 1 || argv[argc - 1] != nullptr) {
    real_fprintf(stderr, "About to fail assert\n");
    real_fprintf(stderr, "Num arguments: %d\n", argc);
    real_fprintf(stderr, "First argument %s\n", argc > 0 && argv[0] ? argv[0] : "(null)");
    real_fprintf(stderr, "Last argument %s\n", argc > 0 ? argv[argc - 1] : "(null)");
    // exec needs the null entry; going on would hand it a vector without end.
    errno = EINVAL;
    return false;
  }

  int pipeFlags = O_CLOEXEC;
  if (flags & ChildNonBlockingPipes) pipeFlags |= O_NONBLOCK;
  if (flags & ChildPacketPipes) pipeFlags |= O_DIRECT;

  ChildPipes p;
  auto fail = [&] {
    int saved = errno;
    p.CloseAll();
    errno = saved;
    return false;
  };
  bool stdinPipe = !(flags & ChildNoStdinPipe) || (flags & ChildWaitForPoke);
  if (stdinPipe && real_pipe2(p.in, pipeFlags) != 0) return fail();
  if (!(flags & ChildNoStdoutPipe) && real_pipe2(p.out, pipeFlags) != 0) return fail();
  if (!(flags & ChildNoStderrPipe)) {
    if (flags & ChildStderrToStdout) {
      p.err[1] = p.out[1] >= 0 ? real_dup(p.out[1]) : -1;
      if (p.out[1] >= 0 && p.err[1] < 0) return fail();
    } else if (real_pipe2(p.err, pipeFlags) != 0) {
      return fail();
    }
  }

  pid_t pid = real_fork();
  if (pid < 0) return fail();
  if (pid == 0) RunChild(flags, preExec, path, argv, p);  // never returns

  // The parent keeps its own ends only. The read end of a poke-only
  // standard-input pipe is closed too, or it would leak.
  CloseIfOpen(p.in[0]);
  CloseIfOpen(p.out[1]);
  CloseIfOpen(p.err[1]);
  pid_ = pid;
  stdin_ = p.in[1];
  stdout_ = p.out[0];
  stderr_ = p.err[0];
  return true;
}

bool ChildProcess::PokeOrCloseStdin(bool close) {
  if (stdin_ < 0) {
    errno = EINVAL;
    return false;
  }
  if (close) {
    int rc = real_close(stdin_);
    stdin_ = -1;
    return rc == 0;
  }
  return real_write(stdin_, "!", 1) == 1;
}

int ChildProcess::Wait() {
  std::lock_guard<std::mutex> guard(lock_);
  if (pid_ > 0) {
    for (;;) {
      int st = 0;
      pid_t r = real_waitpid(pid_, &st, 0);
      if (r == pid_ && (WIFEXITED(st) || WIFSIGNALED(st))) {
        status_ = st;
        break;
      }
      if (r < 0 && errno != EINTR) {
        int saved = errno;
        pid_ = -1;
        errno = saved;
        return -1;
      }
    }
    pid_ = -1;
  }
  if (WIFSIGNALED(status_)) {
    errno = ECONNABORTED;
    return -1;
  }
  return WEXITSTATUS(status_);
}

int ChildProcess::Close(bool quiet) {
  int result = 0;
  int savedErrno = 0;
  if (pid_ > 0) {
    CloseFd(stdin_);
    result = Wait();
    if (result == -1) savedErrno = errno;
  } else if (stdin_ < 0 && stdout_ < 0 && stderr_ < 0) {
    if (!quiet) {
      result = -1;
      savedErrno = EINVAL;
    }
  } else {
    CloseFd(stdin_);
  }
  CloseFd(stdout_);
  CloseFd(stderr_);
  if (result == -1) errno = savedErrno;
  return result;
}
