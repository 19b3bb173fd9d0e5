// The context's descriptor tables as the stream back ends see them: where
// a stream wrapper is put in a handle's place.
#pragma once

#include "interpose/context/AlternateFS.h"
#include "interpose/context/streams/StreamWrapper.h"

namespace tavo {

class ContextReplacer final : public HandleReplacer {
 public:
  explicit ContextReplacer(AlternateFS& context) : context_(context) {}
  void ReplaceHandle(const std::shared_ptr<HandleClientFile>& handle,
                     const std::shared_ptr<HandleClientFile>& replacement) override {
    // A handle in no table: the wrapper serves the current call only.
    (void)context_.ReplaceHandle(handle, replacement);
  }

 private:
  AlternateFS& context_;
};

}  // namespace tavo
