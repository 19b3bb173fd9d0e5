#include "clientfs/HandleClientFile.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "libc/ProcessId.h"

HandleClientFile::HandleClientFile() : ownerPid_(tavo::real::CurrentProcessId()) {}

bool HandleShareRule(int openFlags, int stateFlags, int flags) {
  if ((openFlags | flags) & (O_DIRECTORY | __O_TMPFILE)) return false;
  if (stateFlags & kStateForeign) return false;
  int wanted = flags & O_ACCMODE;
  if (wanted == O_WRONLY || wanted == O_RDWR) {
    int mine = openFlags & O_ACCMODE;
    return mine == O_WRONLY || mine == O_RDWR;
  }
  return true;
}

bool HandleClientFile::canShareFor(int flags) { return HandleShareRule(openFlags(), stateFlags(), flags); }

std::string HandleClientFile::ErrorMessage(int error) {
  if (!error) return std::string();
  errno = error;
  return strerror(error);
}

bool HandleClientFile::AtEofAt(int64_t position) {
  return lastWasRead_ && size() == position;
}

bool PossFakingHandleClientFile::isFaking() {
  auto* inner = dynamic_cast<PossFakingHandleClientFile*>(wrapped());
  return inner && inner->isFaking();
}

NamedClientFile* PossFakingHandleClientFile::wrappedNamed() {
  return dynamic_cast<NamedClientFile*>(wrapped());
}

bool PossFakingHandleClientFile::canShareFor(int flags) {
  if (ClientFile* inner = wrapped()) return inner->canShareFor(flags);
  return HandleClientFile::canShareFor(flags);
}

int64_t PossFakingHandleClientFile::copyFrom(ClientFile* source, int64_t count,
                                             int64_t sourceOffset, int64_t expectedPosition) {
  if (ClientFile* inner = wrapped())
    return inner->copyFrom(source, count, sourceOffset, expectedPosition);
  errno = EOPNOTSUPP;
  return -1;
}

bool PossFakingHandleClientFile::ftruncate(int64_t length) {
  if (ClientFile* inner = wrapped()) return inner->ftruncate(length);
  errno = EBADF;
  return false;
}

void PossFakingHandleClientFile::forkPrepare() {
  if (ClientFile* inner = wrapped()) inner->forkPrepare();
}
void PossFakingHandleClientFile::forkChild(std::shared_ptr<void> contextRef) {
  if (ClientFile* inner = wrapped()) inner->forkChild(contextRef);
}
void PossFakingHandleClientFile::forkParent() {
  if (ClientFile* inner = wrapped()) inner->forkParent();
}
void PossFakingHandleClientFile::ownedAgain() {
  if (ClientFile* inner = wrapped()) inner->ownedAgain();
}
void PossFakingHandleClientFile::renameBegin(const std::string& path) {
  if (ClientFile* inner = wrapped()) inner->renameBegin(path);
}
void PossFakingHandleClientFile::renameEnd(const std::string& path) {
  if (ClientFile* inner = wrapped()) inner->renameEnd(path);
}
void PossFakingHandleClientFile::timesSet(int64_t mtimeSeconds, uint32_t mtimeNanoseconds) {
  if (ClientFile* inner = wrapped()) inner->timesSet(mtimeSeconds, mtimeNanoseconds);
}

int PossFakingHandleClientFile::stateFlags() {
  if (NamedClientFile* inner = wrappedNamed()) return inner->stateFlags();
  return kStateInitial;
}

void PossFakingHandleClientFile::setState(int bits) {
  if (NamedClientFile* inner = wrappedNamed()) inner->setState(bits);
}
