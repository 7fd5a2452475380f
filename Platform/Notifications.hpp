#pragma once

// Wake-ups between processes of one user, standing in for system-wide named notifications.
// A name N owns the directory R/N (R: runtimeDirectory()). Each observer binds a datagram socket
// R/N/<random>.sock (0600); a post sends one byte to every socket there and unlinks those that
// nobody listens on any more. A post carries no payload: it only wakes.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "Platform/Directories.hpp"

namespace netloom::platform {

// A name is one path component: not empty, not "." or "..", no "/" and no NUL.
bool isValidNotificationName(std::string_view name);

class NotificationObserver {
 public:
  // Starts listening; `handler` runs on the observer's own thread, once per wake-up received
  // (several posts that arrive together may give one call).
  static std::expected<std::unique_ptr<NotificationObserver>, PrivateDirectoryError> start(
      const std::filesystem::path& runtimeDir, std::string_view name, std::function<void()> handler);

  // Stops the thread, then closes and unlinks the socket. Safe to run inside the handler.
  ~NotificationObserver();

  NotificationObserver(const NotificationObserver&) = delete;
  NotificationObserver& operator=(const NotificationObserver&) = delete;

  struct State;

 private:
  explicit NotificationObserver(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Wakes every observer of `name`; returns how many sockets accepted the byte or were already
// full (their owner is awake anyway).
std::size_t postNotification(const std::filesystem::path& runtimeDir, std::string_view name);

}  // namespace netloom::platform
