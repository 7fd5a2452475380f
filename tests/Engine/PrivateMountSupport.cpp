/*
 * Runs a test body over a tmpfs mounted only in a dedicated thread's mount namespace, and can
 * remount it read-only. Refusals are returned as text, so the caller can skip.
 */
#include "tests/Engine/PrivateMountSupport.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace netloom::test {

std::optional<std::string> withPrivateTmpfs(const std::filesystem::path& directory,
                                            const std::string& options,
                                            const std::function<void()>& body) {
  std::optional<std::string> skipReason;
  std::optional<std::string> unmountError;
  std::thread worker([&] {
    // Making / recursively private stops the new tmpfs from propagating to the rest of the
    // process's mounts.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      skipReason = std::string("mounting a tmpfs needs CAP_SYS_ADMIN: ") + std::strerror(errno);
      return;
    }
    body();
    if (::umount(directory.c_str()) != 0) unmountError = std::string("umount: ") + std::strerror(errno);
  });
  // The join comes before either result the thread wrote by reference is read.
  worker.join();
  if (unmountError) ADD_FAILURE() << *unmountError;
  return skipReason;
}

std::optional<std::string> remountReadOnly(const std::filesystem::path& directory) {
  // MS_REMOUNT replaces the mount's flags, so nosuid and nodev are repeated alongside read-only.
  if (::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0)
    return std::string("remounting a tmpfs read-only was refused: ") + std::strerror(errno);
  return std::nullopt;
}

}  // namespace netloom::test
