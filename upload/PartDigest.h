// PartDigest: a running digest over the bytes of an upload part, fed as
// the part fills in order, for clouds whose requests sign their body's
// digest. The cloud's handler makes it (NewPartDigest), so the upload core
// stays free of the cryptography the cloud layers bring. One part, one
// thread at a time.
#pragma once

#include <cstddef>
#include <string>

class PartDigest {
 public:
  virtual ~PartDigest() = default;
  virtual void Update(const void* data, size_t length) = 0;
  // The lower-case hex digest of everything fed; called once, last.
  [[nodiscard]] virtual std::string FinishHex() = 0;
};
