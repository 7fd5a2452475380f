/*
 * Runs malloc_trim on one detached thread, half a second after the first request of a burst;
 * requests made while a trim is pending only join that trim.
 */
#include "Platform/MemoryTrim.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace netloom::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDelay = std::chrono::milliseconds(500);

// Lives for the process, like its thread, which may still wait on it while statics are torn
// down at exit.
struct Trimmer {
  std::mutex mutex;
  std::condition_variable due;
  bool started = false;
  bool scheduled = false;
  Clock::time_point at;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      due.wait(lock, [this] { return scheduled; });
      while (Clock::now() < at) due.wait_until(lock, at);
      // scheduled is cleared before the trim, so a request that arrives during malloc_trim
      // schedules one more.
      scheduled = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }
};

}  // namespace

void trimFreedMemorySoon() {
  static Trimmer* trimmer = new Trimmer();
  std::unique_lock lock(trimmer->mutex);
  // A pending trim is never moved later: with calls at 0 ms, 100 ms and 300 ms there is still a
  // single trim, at 500 ms.
  if (trimmer->scheduled) return;
  if (!trimmer->started) {
    try {
      std::thread([] { trimmer->run(); }).detach();
      trimmer->started = true;
    } catch (const std::system_error&) {
      lock.unlock();
      malloc_trim(0);
      return;
    }
  }
  trimmer->scheduled = true;
  trimmer->at = Clock::now() + kDelay;
  trimmer->due.notify_one();
}

}  // namespace netloom::platform
