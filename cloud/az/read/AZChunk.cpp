#include "cloud/az/read/AZChunk.h"

#include <algorithm>

#include "common/CloudLog.h"

namespace {

tavo::az::CancellationSource LinkedSource(const std::shared_ptr<QKStreamErrorHandler>& handler) {
  if (auto* az = dynamic_cast<AZErrorHandler*>(handler.get()))
    return tavo::az::CancellationSource::LinkedTo(az->GetToken());
  return tavo::az::CancellationSource();
}

// The whole range in one block, so the download never grows the ring.
uint32_t BlockFor(uint64_t length) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(length, 1, UINT32_MAX));
}

}  // namespace

void AZErrorHandler::SetError() {
  CloudLogPrintf(LOG_DEBUG, "%s", "Someone set the error. ");
  QKStreamErrorHandler::SetError();
  Cancel();
}

AZChunk::AZChunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler)
    : RingChunk(id, offset, length, handler, kAZ, BlockFor(length), "AZChunk"), source_(LinkedSource(handler)) {}

bool AZChunk::Cancel() {
  source_.Cancel();
  return RingChunk::Cancel();
}
