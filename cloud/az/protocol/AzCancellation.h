// Cancellation of Azure requests: a CancellationSource is cancelled once
// and for good; its CancellationToken rides with every request started for
// it, and a transfer that carries a cancelled token is aborted and
// completes as cancelled. A linked source is also cancelled when its
// parent is, and can be cancelled alone without touching the parent or its
// siblings. All operations are thread-safe; a source lives as long as any
// of its tokens or linked children needs it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace tavo::az {

namespace detail {
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;  // guards children
  std::vector<std::weak_ptr<CancelState>> children;
  void Cancel();
};
}  // namespace detail

// A default-made token is never cancelled.
class CancellationToken {
 public:
  CancellationToken() = default;
  bool IsCancelled() const { return state_ && state_->cancelled.load(std::memory_order_acquire); }
  bool CanBeCancelled() const { return state_ != nullptr; }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancellationSource {
 public:
  CancellationSource();
  // A source cancelled with parent (at once when parent already is).
  static CancellationSource LinkedTo(const CancellationToken& parent);

  void Cancel() { state_->Cancel(); }
  bool IsCancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  CancellationToken Token() const { return CancellationToken(state_); }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace tavo::az
