#pragma once

// Opening and reading files whose names come from outside the process: nothing that is not a
// regular file is read (a FIFO must never hang a caller), and reads are bounded. Files the
// system keeps for itself are opened without following a link; a file the user names as theirs
// (a capture to open, a destination to write) is reached through its links, as any tool would.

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

// The same for a file the user named (a capture, a key log): links are followed, and the file
// reached must be regular. When the open itself fails (a socket, an unreadable device), the path's
// stat still tells a non-regular file apart, so that it is reported as one.
std::expected<UniqueFd, FileAccessError> openUserRegularFile(const std::filesystem::path& path,
                                                             struct stat* st = nullptr);

// The path a user's destination really names: while its last component is a symbolic link, the
// link's target (relative targets from the link's folder). A path that is no link, or does not
// exist yet, comes back as it is; a chain of more than 40 links fails with ELOOP.
std::expected<std::filesystem::path, FileAccessError> resolveDestinationLinks(std::filesystem::path path);

// Reads a whole descriptor from offset 0, retrying interrupted reads; fails with tooLarge as soon
// as more than `limit` bytes are seen.
std::expected<std::vector<std::byte>, FileAccessError> readAll(int fd, std::size_t limit);

// A file that another program wrote for us alone: regular, owned by the effective user, no group
// or other permission bits, at most `limit` bytes.
std::expected<std::vector<std::byte>, FileAccessError> readPrivateFile(
    const std::filesystem::path& path, std::size_t limit);

}  // namespace netloom::platform
