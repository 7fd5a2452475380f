#pragma once

// The host application as another process: whether it runs (it holds an exclusive flock on
// R/app.lock), where its program is (NETLOOM_APP_EXECUTABLE, else the Exec line of the desktop
// file com.quillnet.netloom.desktop in the XDG data directories) and starting it detached.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UniqueFd.hpp"

namespace netloom::platform {

inline constexpr std::string_view applicationDesktopFileName = "com.quillnet.netloom.desktop";
inline constexpr std::string_view applicationExecutableVariable = "NETLOOM_APP_EXECUTABLE";

std::filesystem::path applicationLockPath(const std::filesystem::path& runtimeDir);

// True while some process holds the exclusive lock on R/app.lock.
bool isApplicationRunning(const std::filesystem::path& runtimeDir);

// Held by the running application for its lifetime.
class ApplicationLock {
 public:
  // Fails with the errno value; EWOULDBLOCK means another instance holds the lock.
  static std::expected<ApplicationLock, int> acquire(const std::filesystem::path& runtimeDir);

 private:
  explicit ApplicationLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The program and its leading arguments, ready for posix_spawn; empty when nothing is found.
std::vector<std::string> findApplicationCommand();

// The arguments of a desktop entry's Exec key ([Desktop Entry] group), unquoted, with field
// codes dropped and "%%" as "%"; absent when there is no usable Exec line.
std::optional<std::vector<std::string>> desktopEntryExecArguments(std::string_view fileText);

// Starts `arguments` (a program without "/" is looked up in PATH) in its own session with the
// standard streams on /dev/null. Returns the process id or the errno value of the failure.
std::expected<pid_t, int> spawnDetached(const std::vector<std::string>& arguments);

// Waits for `pid` on a thread of its own and passes its wait status to `onExit`.
void watchProcessExit(pid_t pid, std::function<void(int waitStatus)> onExit);

}  // namespace netloom::platform
