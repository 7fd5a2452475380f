/*
 * Works out per-user directories from the XDG environment variables, with fallbacks, and creates
 * or finds the private runtime directory. ensurePrivateDirectory is the shared check: create the
 * directory, lstat it for a directory owned by the effective user, and force mode 0700.
 * runtimeDirectory applies that check to $XDG_RUNTIME_DIR/netloom or a /tmp fallback.
 * existingRuntimeDirectory makes the same choice without changing anything, through
 * isPrivateDirectory, so that it picks the directory runtimeDirectory would have made.
 */
#include "Platform/Directories.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace netloom::platform {

namespace {

std::filesystem::path absoluteEnvironmentPath(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty and relative values all come back as an empty path, which callers treat as unset.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

// lstat rejects a symbolic link even when it points to a directory of ours.
bool isOwnDirectory(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// The mask includes the setuid, setgid and sticky bits, so 01700 is not private either.
bool isPrivateDirectory(const std::filesystem::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

// Keyed by effective uid so that users sharing /tmp do not collide.
std::filesystem::path fallbackRuntimeDirectory() { return "/tmp/netloom-" + std::to_string(::geteuid()); }

}  // namespace

std::string PrivateDirectoryError::describe() const {
  std::string text;
  switch (failure) {
    case PrivateDirectoryFailure::createFailed: text = "the directory could not be created"; break;
    case PrivateDirectoryFailure::unsafe:
      // Returns directly, so this case never gets an errno suffix.
      return "the path is not a directory owned by the current user";
    case PrivateDirectoryFailure::chmodFailed: text = "the directory mode could not be set"; break;
  }
  if (errnoValue != 0) text += std::string(" (") + std::strerror(errnoValue) + ")";
  return text;
}

std::filesystem::path homeDirectory() {
  if (auto home = absoluteEnvironmentPath("HOME"); !home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Only an absolute home directory is taken; anything else ends at "/".
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path applicationSupportDirectory() {
  if (auto data = absoluteEnvironmentPath("XDG_DATA_HOME"); !data.empty()) return data;
  return homeDirectory() / ".local" / "share";
}

std::vector<std::filesystem::path> dataDirectories() {
  std::vector<std::filesystem::path> dirs{applicationSupportDirectory()};
  const char* value = std::getenv("XDG_DATA_DIRS");
  std::string_view list =
      (value != nullptr && value[0] != '\0') ? value : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    // Empty and relative entries are skipped: "a::/opt/share" adds only /opt/share.
    if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

std::expected<void, PrivateDirectoryError> ensurePrivateDirectory(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing link or file makes create_directories fail; lstat below names that unsafe.
  if (ec && ec != std::errc::file_exists && ec != std::errc::not_a_directory) {
    return std::unexpected(PrivateDirectoryError{PrivateDirectoryFailure::createFailed, ec.value()});
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(PrivateDirectoryError{PrivateDirectoryFailure::unsafe, errno});
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(PrivateDirectoryError{PrivateDirectoryFailure::unsafe, 0});
  }
  // chmod runs only when the mode differs, so a directory with mode 0755 is tightened and 0700 is
  // left alone.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(PrivateDirectoryError{PrivateDirectoryFailure::chmodFailed, errno});
  }
  return {};
}

std::expected<std::filesystem::path, PrivateDirectoryError> runtimeDirectory() {
  if (auto xdg = absoluteEnvironmentPath("XDG_RUNTIME_DIR"); !xdg.empty() && isOwnDirectory(xdg)) {
    const auto dir = xdg / "netloom";
    // If the XDG location fails the check, the /tmp fallback is tried instead of failing.
    if (ensurePrivateDirectory(dir)) return dir;
  }
  const std::filesystem::path fallback = fallbackRuntimeDirectory();
  // mkdir itself, not create_directories: /tmp is shared and must not be created or followed.
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(PrivateDirectoryError{PrivateDirectoryFailure::createFailed, errno});
  }
  if (auto ok = ensurePrivateDirectory(fallback); !ok) return std::unexpected(ok.error());
  return fallback;
}

std::optional<std::filesystem::path> existingRuntimeDirectory() {
  if (auto xdg = absoluteEnvironmentPath("XDG_RUNTIME_DIR"); !xdg.empty() && isOwnDirectory(xdg)) {
    const auto dir = xdg / "netloom";
    if (isPrivateDirectory(dir)) return dir;
    // The fallback serves only where R cannot be made in the runtime directory.
    struct stat st {};
    // The subdirectory is absent and the XDG directory is writable, so runtimeDirectory would have
    // created it there. The fallback would not be in use, so nothing is found. In every other case
    // the fallback is checked, as runtimeDirectory would have fallen back.
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT && ::access(xdg.c_str(), W_OK | X_OK) == 0) {
      return std::nullopt;
    }
  }
  if (const auto fallback = fallbackRuntimeDirectory(); isPrivateDirectory(fallback)) return fallback;
  return std::nullopt;
}

}  // namespace netloom::platform
