#include "common/SyncPoint.h"

#include <atomic>

namespace tavo {
namespace {
std::atomic<SyncPointHandler*> handler{nullptr};
}  // namespace

void SetSyncPointHandler(SyncPointHandler* next) { handler.store(next, std::memory_order_release); }

void SyncPoint(std::string_view name) {
  if (SyncPointHandler* current = handler.load(std::memory_order_acquire)) current->Reached(name);
}

}  // namespace tavo
