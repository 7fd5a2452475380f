#pragma once

// Opening and reading files whose names come from outside the process: no link is followed,
// nothing that is not a regular file is read (a FIFO must never hang a caller), and reads are
// bounded.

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

// A file the user names as theirs (a key log, a capture): opened read-only following links,
// O_NONBLOCK | O_NOCTTY | O_CLOEXEC, then checked with fstat to be a regular file. When the open
// itself fails (a socket, an unreadable device), the path's stat still tells a non-regular file
// apart, so that it is reported as one.
std::expected<UniqueFd, FileAccessError> openUserRegularFile(const std::filesystem::path& path,
                                                             struct stat* st = nullptr);

// Reads a whole descriptor from offset 0, retrying interrupted reads; fails with tooLarge as soon
// as more than `limit` bytes are seen.
std::expected<std::vector<std::byte>, FileAccessError> readAll(int fd, std::size_t limit);

// A file that another program wrote for us alone: regular, owned by the effective user, no group
// or other permission bits, at most `limit` bytes.
std::expected<std::vector<std::byte>, FileAccessError> readPrivateFile(
    const std::filesystem::path& path, std::size_t limit);

}  // namespace netloom::platform
