// Turning a back end's file into a handle with a real kernel descriptor.
#include <fcntl.h>

#include "clientfs/FakeHandles.h"
#include "clientfs/LocalClientFile.h"
#include "clientfs/PlaceholderFd.h"
#include "clientfs/TestLocalClientFile.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/descriptors/TrackedObjects.h"

namespace {

// The file's size, measured by seeking to its end, when the open neither
// creates nor truncates; the file is left at offset 0.
int64_t PositionHint(ClientFile* file, int64_t hint, int openFlags) {
  if (hint != -1 || (openFlags & (O_CREAT | O_TRUNC))) return hint;
  auto isCachedWriter = GetContextHooks().isCachedWriterFile;
  if (isCachedWriter && isCachedWriter(file)) return hint;
  int64_t end = file->lseek(0, SEEK_END);
  (void)file->lseek(0, SEEK_SET);  // back to the start; a failure shows on the first read
  return end;
}

// A real local file that a placeholder handle stands for keeps its own
// descriptor out of the program's numbers. Left at a low number, a shell
// that found it open saved it, put the cloud file's number there with
// dup2 (replacing the file's descriptor) and closed both copies; the
// handle's last close then closed that number once more and failed.
void MoveBackingDescriptor(ClientFile* file) {
  if (auto* test = dynamic_cast<TestLocalFileBase*>(file)) file = test->inner();
  if (auto* local = dynamic_cast<LocalClientFile*>(file)) local->setFd(MoveToPrivateRange(local->fd()));
}

}  // namespace

std::unique_ptr<HandleClientFile> AlternateFS::WrapInFakeHandle(std::unique_ptr<ClientFile> file,
                                                                int64_t positionHint,
                                                                const std::string& routerPath,
                                                                int openFlags) {
  if (!file) return nullptr;
  if (auto* handle = dynamic_cast<HandleClientFile*>(file.get()); handle && handle->fd() != -1) {
    file.release();
    return std::unique_ptr<HandleClientFile>(handle);
  }
  MoveBackingDescriptor(file.get());
  int64_t hint = PositionHint(file.get(), positionHint, openFlags);
  if (IsTrackedDirObject(routerPath)) openFlags |= kOpenMarkTracked;
  return std::make_unique<FakeHandleClientFile>(std::move(file), hint, routerPath, openFlags);
}

std::shared_ptr<HandleClientFile> AlternateFS::WrapAndRegisterHandle(
    std::unique_ptr<ClientFile> file, int64_t positionHint, const std::string& routerPath,
    int openFlags, const std::string& programPath) {
  auto handle = WrapInFakeHandle(std::move(file), positionHint, routerPath, openFlags);
  if (!handle || handle->fd() == -1) return nullptr;
  return RegisterNewHandle(std::move(handle), openFlags, programPath, false, false);
}

std::unique_ptr<HandleClientFile> AlternateFS::WrapHandleForOpen(std::unique_ptr<ClientFile> file,
                                                                 int64_t positionHint,
                                                                 const std::string& routerPath,
                                                                 int openFlags) {
  ClientFile* original = file.get();
  auto handle = WrapInFakeHandle(std::move(file), positionHint, routerPath, openFlags);
  if (!handle) return nullptr;
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(handle.get());
  auto isTwine = GetContextHooks().isTwineFile;
  if ((poss && poss->isFaking()) || (isTwine && isTwine(original))) return handle;
  int access = openFlags & O_ACCMODE;
  if (access != O_RDONLY && access != 3) return handle;
  // A read-only open of a file that already is a real-descriptor handle
  // gets a placeholder handle of its own around it.
  MoveBackingDescriptor(handle.get());
  int64_t hint = PositionHint(handle.get(), positionHint, openFlags);
  return std::make_unique<FakeHandleClientFile>(std::move(handle), hint, routerPath,
                                                openFlags & ~kOpenMarkTracked);
}
