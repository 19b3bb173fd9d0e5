// AZChunk: the Azure member of the chunk family, one byte range of a blob
// that one ranged download streams into a ring whose single block holds
// the whole range. Its download carries a token of its own source, linked
// to its AZErrorHandler's: cancelling the chunk stops its download alone,
// and an error set on the handler stops every chunk linked to it. The
// ring, the reads and the waking of blocked readers (-1) are RingChunk's.
// Held by shared pointers only; any thread may cancel.
#pragma once

#include <cstdint>
#include <memory>

#include "cloud/az/protocol/AzCancellation.h"
#include "read/RingChunk.h"

// The error flag of the Azure downloads and uploads of one reader or
// writer, with a cancellation source that setting the error cancels for
// good. Thread-safe.
class AZErrorHandler final : public QKStreamErrorHandler {
 public:
  void SetError() override;
  void Cancel() { source_.Cancel(); }
  [[nodiscard]] tavo::az::CancellationToken GetToken() const { return source_.Token(); }

 private:
  tavo::az::CancellationSource source_;
};

class AZChunk final : public RingChunk {
 public:
  // With a handler that is not an AZErrorHandler the chunk's source is
  // linked to nothing and only its own Cancel stops it.
  AZChunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler);

  bool Cancel() override;
  // The token the chunk's download request carries.
  [[nodiscard]] tavo::az::CancellationToken GetRequestToken() const { return source_.Token(); }

 private:
  tavo::az::CancellationSource source_;
};
