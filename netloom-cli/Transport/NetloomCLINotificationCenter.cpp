/*
 * Sends and receives named notifications through the platform's per-user runtime directory. Both
 * operations quietly give up when that directory cannot be found: post does nothing, and observe
 * returns nullptr, as it also does when the platform observer fails to start. A successful observe
 * hands back an Observation that owns the platform observer, so the caller keeps receiving
 * notifications only while it holds that object.
 */
#include "netloom-cli/Transport/NetloomCLINotificationCenter.hpp"

#include "Platform/Notifications.hpp"

namespace netloom::cli {

namespace {

// Exists only to own the platform observer; destroying it destroys the observer.
class Observation : public NetloomCLINotificationObserving {
 public:
  explicit Observation(std::unique_ptr<netloom::platform::NotificationObserver> observer)
      : observer_(std::move(observer)) {}

 private:
  std::unique_ptr<netloom::platform::NotificationObserver> observer_;
};

}  // namespace

void NetloomCLINotificationCenter::post(std::string_view name) {
  if (auto runtime = netloom::platform::runtimeDirectory()) {
    netloom::platform::postNotification(*runtime, name);
  }
}

std::unique_ptr<NetloomCLINotificationObserving> NetloomCLINotificationCenter::observe(
    std::string_view name, std::function<void()> handler) {
  auto runtime = netloom::platform::runtimeDirectory();
  if (!runtime) return nullptr;
  auto observer = netloom::platform::NotificationObserver::start(*runtime, name, std::move(handler));
  if (!observer) return nullptr;
  return std::make_unique<Observation>(std::move(*observer));
}

}  // namespace netloom::cli
