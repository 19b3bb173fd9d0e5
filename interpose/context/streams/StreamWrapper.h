// The stream wrapper of a routed stream's handle: found in the handle's
// wrapping chain, or created and put in the handle's place for every
// descriptor that referred to it. The descriptor tables do the replacing
// (HandleReplacer); this file only finds and builds. Any thread; the
// replacer takes the table locks, nothing here holds one.
#pragma once

#include <memory>

#include "clientfs/HandleClientFile.h"
#include "clientfs/UngetcHandleClientFile.h"

// Implemented by the interposition context's descriptor tables.
class HandleReplacer {
 public:
  // Files `replacement` under every descriptor that refers to `handle`. A
  // handle that is in no table is left alone.
  virtual void ReplaceHandle(const std::shared_ptr<HandleClientFile>& handle,
                             const std::shared_ptr<HandleClientFile>& replacement) = 0;

 protected:
  ~HandleReplacer() = default;
};

struct StreamWrapperRef {
  // Set when the wrapper was created by this call; otherwise the caller's
  // handle reference keeps the wrapper alive.
  std::shared_ptr<UngetcHandleClientFile> owner;
  UngetcHandleClientFile* wrapper = nullptr;
};

// The wrapper of `handle` (kOpenMarkUngetc in its open flags says the
// chain holds one), or a new one installed through `replacer`. Never null.
[[nodiscard]] StreamWrapperRef GetUngetcHandle(const std::shared_ptr<HandleClientFile>& handle,
                                               HandleReplacer& replacer);
