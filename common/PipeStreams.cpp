#include "common/PipeStreams.h"

#include <errno.h>

#include <mutex>

#include "libc/RealFunctions.h"

namespace {

struct PipeStream {
  FILE* stream;
  int fd;
  pid_t pid;
};

std::mutex pipeStreamsMutex;
std::vector<PipeStream>& PipeStreams() {
  static auto* streams = new std::vector<PipeStream>;  // outlives exit-time pcloses
  return *streams;
}

int WaitForChild(pid_t pid, PipeWaitFunction wait) {
  int status = -1;
  pid_t got;
  do {
    got = wait(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -1 : status;
}

}  // namespace

FILE* FilePipeStream(int fd, pid_t pid, bool reading, PipeWaitFunction wait) {
  FILE* stream = real_fdopen(fd, reading ? "r" : "w");
  if (!stream) {
    int error = errno;
    real_close(fd);
    (void)WaitForChild(pid, wait);
    errno = error;
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(pipeStreamsMutex);
  PipeStreams().push_back({stream, fd, pid});
  return stream;
}

bool ClosePipeStream(FILE* stream, PipeWaitFunction wait, int* status) {
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> hold(pipeStreamsMutex);
    auto& streams = PipeStreams();
    for (auto it = streams.begin(); it != streams.end(); ++it) {
      if (it->stream == stream) {
        pid = it->pid;
        streams.erase(it);
        break;
      }
    }
  }
  if (pid < 0) return false;
  (void)real_fclose(stream);  // the child's status is the answer, as in pclose
  *status = WaitForChild(pid, wait);
  return true;
}

std::vector<int> PipeStreamDescriptors() {
  std::lock_guard<std::mutex> hold(pipeStreamsMutex);
  std::vector<int> fds;
  for (const PipeStream& open : PipeStreams()) fds.push_back(open.fd);
  return fds;
}
