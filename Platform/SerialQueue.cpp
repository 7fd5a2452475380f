/*
 * Runs submitted work one item at a time on its own thread, which shares a State with the queue
 * object, so the thread can finish after the queue is gone. async and after put work under the
 * State's mutex, into the ready deque or the time-ordered delayed map, and wake the thread. run
 * moves due delayed items into ready, runs each ready item with the lock released, and sleeps
 * until the next due time or the next submission. sync is built on async with a done flag on the
 * caller's stack, and isCurrent compares a thread-local pointer that run sets.
 */
#include "Platform/SerialQueue.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace netloom::platform {

// Shared between a DelayedItem and its queued entry, so a cancel from any thread is seen both when
// the entry comes due and just before it runs.
struct SerialQueue::DelayedItem::Flag {
  std::atomic<bool> cancelled{false};
};

void SerialQueue::DelayedItem::cancel() const {
  if (flag_) flag_->cancelled.store(true);
}

bool SerialQueue::DelayedItem::isCancelled() const {
  return flag_ && flag_->cancelled.load();
}

namespace {
// Stands for a queue-specific key: which queue's item this thread is running, if any.
thread_local const SerialQueue::State* currentQueue = nullptr;
}  // namespace

struct SerialQueue::State {
  using Clock = std::chrono::steady_clock;
  struct Delayed {
    Work work;
    std::shared_ptr<DelayedItem::Flag> flag;
  };

  std::string label;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Work> ready;
  // Ordered by due time, then by submission, so equal delays keep their order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Delayed> delayed;
  std::uint64_t nextSequence = 0;
  bool stopping = false;

  static void run(const std::shared_ptr<State>& self) {
    currentQueue = self.get();
    std::unique_lock lock(self->mutex);
    for (;;) {
      const auto now = Clock::now();
      // Moves every entry whose due time has passed, earliest first; with entries due at t+5 and
      // t+9 and now at t+7, only the first moves.
      while (!self->delayed.empty() && self->delayed.begin()->first.first <= now) {
        auto node = self->delayed.extract(self->delayed.begin());
        auto& item = node.mapped();
        if (!item.flag->cancelled.load()) {
          // Cancellation is checked again inside the wrapper, because cancel may arrive after the
          // entry moved to ready but before it runs.
          self->ready.push_back([work = std::move(item.work), flag = std::move(item.flag)]() mutable {
            if (!flag->cancelled.load()) work();
          });
        } else {
          // Captures may reach back into the queue when destroyed: never under the lock.
          lock.unlock();
          node = {};
          lock.lock();
        }
      }
      if (!self->ready.empty()) {
        Work work = std::move(self->ready.front());
        self->ready.pop_front();
        lock.unlock();
        work();
        // Destroys the work's captures before the lock is taken again, for the same reason as in
        // the cancelled branch.
        work = nullptr;
        lock.lock();
        continue;
      }
      // Reached only with ready empty, so every item already in ready runs before the loop stops;
      // pending delayed items are dropped.
      if (self->stopping) break;
      if (self->delayed.empty()) {
        self->wake.wait(lock);
      } else {
        self->wake.wait_until(lock, self->delayed.begin()->first.first);
      }
    }
    // Moved out so the dropped items' captures are destroyed with the lock released.
    auto dropped = std::move(self->delayed);
    lock.unlock();
    dropped.clear();
    currentQueue = nullptr;
  }
};

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  thread_ = std::thread([state = state_] { State::run(state); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // join called from the thread itself would fail with resource_deadlock_would_occur; the thread's
  // lambda holds its own copy of state_, so State outlives the queue object.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

const std::string& SerialQueue::label() const { return state_->label; }

// Notifies under the lock: once it is released the item may run and release the last owner of
// this queue, so nothing of it may be touched afterwards.
void SerialQueue::async(Work work) {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  state.ready.push_back(std::move(work));
  state.wake.notify_one();
}

void SerialQueue::sync(Work work) {
  if (isCurrent()) {
    work();
    return;
  }
  // These live on the caller's stack, which outlives the item because the caller returns only
  // after the item has set done under doneMutex.
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  async([&] {
    work();
    std::lock_guard lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

SerialQueue::DelayedItem SerialQueue::after(std::chrono::steady_clock::duration delay, Work work) {
  auto flag = std::make_shared<DelayedItem::Flag>();
  DelayedItem item(flag);
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  // nextSequence grows by one per call under the lock, so keys never collide, even when two due
  // times are equal.
  const auto due = State::Clock::now() + delay;
  state.delayed.emplace(std::pair{due, state.nextSequence++}, State::Delayed{std::move(work), std::move(flag)});
  state.wake.notify_one();
  return item;
}

// True only inside run on this queue's thread; other threads keep the thread-local at null.
bool SerialQueue::isCurrent() const { return currentQueue == state_.get(); }

}  // namespace netloom::platform
