#pragma once

// A serial work queue on one thread of its own: work submitted with async runs in submission
// order, one item at a time; sync waits for its item (and runs it inline when called from the
// queue's own thread, where waiting would deadlock); after runs an item once a delay has
// passed unless it was cancelled first.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace netloom::platform {

class SerialQueue {
 public:
  using Work = std::move_only_function<void()>;

  // Cancels a delayed item that has not started yet. Copies share the item.
  class DelayedItem {
   public:
    DelayedItem() = default;
    void cancel() const;
    bool isCancelled() const;

   private:
    friend class SerialQueue;
    struct Flag;
    explicit DelayedItem(std::shared_ptr<Flag> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<Flag> flag_;
  };

  explicit SerialQueue(std::string label);

  // Runs the items already submitted, drops delayed items not yet due, then joins the thread;
  // when the last owner lets go on the queue's own thread, the thread is detached instead and
  // finishes by itself.
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;

  void async(Work work);
  void sync(Work work);

  DelayedItem after(std::chrono::steady_clock::duration delay, Work work);

  // Whether the calling thread is running an item of this queue.
  bool isCurrent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace netloom::platform
