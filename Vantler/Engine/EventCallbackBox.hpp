#pragma once

// The host's event handler of a live capture session or an offline document, which the host may
// replace or remove at any time from any thread. The handler is read under the box's lock and
// always called outside it, so a handler may itself read or replace the handler. A handler that
// is replaced while a delivery is under way may still receive that one event.

#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "Vantler/Model/NetloomCoreError.hpp"
#include "Vantler/Model/Support/Locks.hpp"

namespace vantler {

template <class Event>
class EventCallbackBox final {
 public:
  using Handler = std::function<void(std::expected<Event, NetloomCoreError>)>;

  EventCallbackBox() : handlerLock_(Handler{}) {}
  EventCallbackBox(const EventCallbackBox&) = delete;
  EventCallbackBox& operator=(const EventCallbackBox&) = delete;

  Handler eventHandler() const { return handlerLock_.get(); }

  // The previous handler is destroyed after the lock is let go: its destructor may come back
  // into this box.
  void setProtectedHandler(Handler handler) {
    Handler previous =
        handlerLock_.write([&](Handler& current) { return std::exchange(current, std::move(handler)); });
  }

  void deliver(Event event) const {
    const Handler handler = eventHandler();
    if (handler) handler(std::move(event));
  }

  // Leaves the box without a handler; the one taken out receives `error`, when given, once.
  void takeProtectedCompletion(std::optional<NetloomCoreError> error) {
    Handler taken = handlerLock_.write([](Handler& current) { return std::exchange(current, {}); });
    if (taken && error) taken(std::unexpected(std::move(*error)));
  }

 private:
  Protected<Handler> handlerLock_;
};

}  // namespace vantler
