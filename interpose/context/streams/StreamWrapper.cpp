#include "interpose/context/streams/StreamWrapper.h"

namespace {

// Walks the wrapping chain from `file` to the stream wrapper, or null.
UngetcHandleClientFile* FindInChain(ClientFile* file) {
  while (file) {
    auto* faking = dynamic_cast<PossFakingHandleClientFile*>(file);
    if (!faking) return nullptr;
    if (auto* wrapper = dynamic_cast<UngetcHandleClientFile*>(faking)) return wrapper;
    ClientFile* next = faking->wrapped();
    if (next == file) return nullptr;
    file = next;
  }
  return nullptr;
}

}  // namespace

StreamWrapperRef GetUngetcHandle(const std::shared_ptr<HandleClientFile>& handle,
                                 HandleReplacer& replacer) {
  if (handle->openFlags() & kOpenMarkUngetc) {
    if (UngetcHandleClientFile* found = FindInChain(handle.get())) return {nullptr, found};
  }
  auto wrapper = std::make_shared<UngetcHandleClientFile>(handle);
  replacer.ReplaceHandle(handle, wrapper);
  return {wrapper, wrapper.get()};
}
