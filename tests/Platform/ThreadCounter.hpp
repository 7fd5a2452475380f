#pragma once

// Counts arrivals from other threads; a test waits, with a generous limit, until enough came.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace netloom::platform::testing {

class ThreadCounter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    signal_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return signal_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  int count_ = 0;
};

}  // namespace netloom::platform::testing
