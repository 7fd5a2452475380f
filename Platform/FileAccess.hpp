#pragma once

// Opening and reading files whose names come from outside the process: nothing that is not a
// regular file is read (a FIFO must never hang a caller), and reads are bounded. Files the
// system keeps for itself are opened without following a link; a file the user names as theirs
// (a capture to open, a destination to write, a key log) is reached through its links, as any
// tool would, but only by the kernel's protected_symlinks rule: a link in a sticky,
// world-writable folder (such as /tmp) is followed only when the caller or the folder's owner
// owns it, so a link another user planted there never leads a save or an open elsewhere.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/UniqueFd.hpp"

namespace netloom::platform {

enum class FileAccessFailure {
  notFound,           // no such file (ENOENT)
  symbolicLink,       // the last component is a link
  notRegularFile,     // a directory, FIFO, socket or device
  notOwnedByUser,     // owner is not the effective user
  groupOrOtherAccess, // mode has group or other bits
  tooLarge,           // larger than the caller's limit
  ioError,            // any other failure; errnoValue says which
};

struct FileAccessError {
  FileAccessFailure failure;
  int errnoValue = 0;
  std::string describe() const;
};

// Opens `path` read-only with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC and checks with fstat that it
// is a regular file. `st` receives that fstat result when given.
std::expected<UniqueFd, FileAccessError> openRegularFile(const std::filesystem::path& path,
                                                         struct stat* st = nullptr);

// Where a path the user named leads. Every link on the way, in any component and through
// chains of links, is checked in the folder that holds it: a link the rule refuses fails with
// EACCES, as the kernel's own refusal does; more than 40 links fail with ELOOP. Links in /proc
// (such as /proc/self/fd/N) are the kernel's own and are left to it.
struct UserPath {
  UniqueFd folder;             // O_PATH descriptor of the folder that holds `name`
  std::string name;            // the last component; it may not exist yet
  std::filesystem::path path;  // the same as a path without links
  bool kernelLink = false;     // `name` is a /proc link the kernel follows

  // openat on the last component, which must not have become a link meanwhile.
  UniqueFd open(int flags, mode_t mode = 0) const;
};
std::expected<UserPath, FileAccessError> resolveUserPath(const std::filesystem::path& path);

// The same as openRegularFile for a file the user named (a capture, a key log): reached through
// resolveUserPath, and it must be regular. When the open itself fails (a socket, an unreadable
// device), its stat still tells a non-regular file apart, so that it is reported as one. `reached`
// receives the path without links when given.
std::expected<UniqueFd, FileAccessError> openUserRegularFile(
    const std::filesystem::path& path, struct stat* st = nullptr,
    std::filesystem::path* reached = nullptr);

// Reads a whole descriptor from offset 0, retrying interrupted reads; fails with tooLarge as soon
// as more than `limit` bytes are seen.
std::expected<std::vector<std::byte>, FileAccessError> readAll(int fd, std::size_t limit);

// A file that another program wrote for us alone: regular, owned by the effective user, no group
// or other permission bits, at most `limit` bytes.
std::expected<std::vector<std::byte>, FileAccessError> readPrivateFile(
    const std::filesystem::path& path, std::size_t limit);

}  // namespace netloom::platform
