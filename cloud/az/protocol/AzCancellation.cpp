#include "cloud/az/protocol/AzCancellation.h"

#include <algorithm>

namespace tavo::az {

void detail::CancelState::Cancel() {
  if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::weak_ptr<CancelState>> linked;
  {
    std::lock_guard lock(mu);
    linked.swap(children);
  }
  for (auto& weak : linked)
    if (auto child = weak.lock()) child->Cancel();
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancelState>()) {}

CancellationSource CancellationSource::LinkedTo(const CancellationToken& parent) {
  CancellationSource child;
  const auto& p = parent.state_;
  if (!p) return child;
  {
    std::lock_guard lock(p->mu);
    if (!p->cancelled.load(std::memory_order_acquire)) {
      // Children that are gone leave their slot behind; drop those first so
      // a long-lived parent with many short-lived children stays small.
      auto& kids = p->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }), kids.end());
      kids.push_back(child.state_);
      return child;
    }
  }
  child.Cancel();
  return child;
}

}  // namespace tavo::az
