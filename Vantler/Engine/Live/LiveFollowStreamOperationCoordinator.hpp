#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantler {

// Keeps stream following apart from start, stop and clear: a lifecycle change refuses new
// follow requests, asks running ones to cancel and waits until none is left.
class LiveFollowStreamOperationCoordinator {
 public:
  bool tryBeginOperation();
  void endOperation();
  bool isCancellationRequested();
  void beginLifecycleChange();
  void endLifecycleChange();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::int64_t activeOperationCount_ = 0;
  bool acceptsOperations_ = true;
  bool cancellationRequested_ = false;
};

}  // namespace vantler
