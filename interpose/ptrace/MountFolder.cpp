#include "interpose/ptrace/MountFolder.h"

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "interpose/ptrace/PathRedirect.h"

namespace {

struct FolderState {
  std::mutex mutex;  // guards every field
  std::string folder;
  bool idsTaken = false;
  uid_t uid = 0;
  pid_t pid = 0;
};

FolderState& State() {
  static FolderState state;
  return state;
}

std::atomic<bool> gDispatcherCurrent{false};

bool ReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
  size_t at = text.find(what);
  if (at == std::string::npos) return false;
  text.replace(at, what.size(), with);
  return true;
}

}  // namespace

std::string MountFolderPath() {
  FolderState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  return state.folder;
}

std::string MountFolderText(const std::string& staticPath, const char* tmpdir) {
  std::string text = staticPath;
  if (text.size() >= 2 && text[0] == '/') {
    size_t slash = text.find('/', 1);
    if (slash != std::string::npos && slash + 1 < text.size()) {
      if (text.compare(text.size() - 2, 2, "/+") != 0) return text;
      text.pop_back();
    }
  } else {
    text = tmpdir ? tmpdir : "/tmp/";
  }
  if (text.empty() || text.back() != '/') text += '/';
  return text + "mount_qk_U_<uid>/mount_P_<pid>";
}

void SetMountAt(const std::string& request, int tag) {
  FolderState& state = State();
  const uid_t uid = getuid();
  const pid_t pid = getpid();
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    if (!state.idsTaken) {
      state.idsTaken = true;
      state.uid = uid;
      state.pid = pid;
    }
  }
  std::string text = request;
  bool substituted = ReplaceFirst(text, "<uid>", std::to_string(uid));
  substituted = ReplaceFirst(text, "<pid>", std::to_string(pid)) || substituted;
  if (!text.empty()) text = CanonicalPath(text, true);
  if (text.size() >= 2 && text.back() == '/') text.pop_back();

  std::lock_guard<std::mutex> hold(state.mutex);
  if (state.folder.empty()) {
    state.folder = text;
    return;
  }
  const bool current = gDispatcherCurrent.load();
  if (text.empty() || (substituted && current) || text == state.folder) return;
  fprintf(stderr, " SetMountAt will assert! Called from line %d\n", tag);
  fprintf(stderr, " to %s toMount %s\n", text.c_str(), state.folder.c_str());
  if (!substituted) fprintf(stderr, " Not substituted!\n");
  if (!current) fprintf(stderr, " Not ForkedDispatcher!\n");
  if (state.uid != uid) fprintf(stderr, " Changed UID! %u=>%u\n", state.uid, uid);
  if (state.pid != pid) fprintf(stderr, " Changed PID! %d=>%d\n", state.pid, pid);
  fflush(stderr);
}

void SetDispatcherCurrentForTest(bool current) { gDispatcherCurrent.store(current); }

void ResetMountFolderForTest() {
  FolderState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  state.folder.clear();
  state.idsTaken = false;
}
