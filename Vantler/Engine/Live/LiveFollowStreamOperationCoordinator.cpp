/*
 * Counts the follow operations in flight under one mutex. A lifecycle change stops new ones from
 * being admitted, raises the flag that running ones poll and blocks until the count is zero. From
 * then until endLifecycleChange, tryBeginOperation keeps returning false.
 */
#include "Vantler/Engine/Live/LiveFollowStreamOperationCoordinator.hpp"

#include <algorithm>

namespace vantler {

bool LiveFollowStreamOperationCoordinator::tryBeginOperation() {
  std::lock_guard guard(lock_);
  if (!acceptsOperations_) return false;
  ++activeOperationCount_;
  return true;
}

void LiveFollowStreamOperationCoordinator::endOperation() {
  std::lock_guard guard(lock_);
  // Clamped at zero, so an end without a matching begin cannot drive the count below zero.
  activeOperationCount_ = std::max<std::int64_t>(activeOperationCount_ - 1, 0);
  if (activeOperationCount_ == 0) changed_.notify_all();
}

bool LiveFollowStreamOperationCoordinator::isCancellationRequested() {
  std::lock_guard guard(lock_);
  return cancellationRequested_;
}

void LiveFollowStreamOperationCoordinator::beginLifecycleChange() {
  std::unique_lock guard(lock_);
  acceptsOperations_ = false;
  cancellationRequested_ = true;
  // This blocks the calling thread, not just a queue: a follow that never checks the flag holds
  // the caller here until it returns.
  changed_.wait(guard, [&] { return activeOperationCount_ <= 0; });
}

void LiveFollowStreamOperationCoordinator::endLifecycleChange() {
  std::lock_guard guard(lock_);
  acceptsOperations_ = true;
  cancellationRequested_ = false;
  changed_.notify_all();
}

}  // namespace vantler
