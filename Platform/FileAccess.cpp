#include "Platform/FileAccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netloom::platform {

std::string FileAccessError::describe() const {
  switch (failure) {
    case FileAccessFailure::notFound: return "no such file";
    case FileAccessFailure::symbolicLink: return "the path is a symbolic link";
    case FileAccessFailure::notRegularFile: return "not a regular file";
    case FileAccessFailure::notOwnedByUser: return "not owned by the current user";
    case FileAccessFailure::groupOrOtherAccess: return "readable or writable by group or others";
    case FileAccessFailure::tooLarge: return "the file is too large";
    case FileAccessFailure::ioError: break;
  }
  return std::strerror(errnoValue);
}

namespace {

std::expected<UniqueFd, FileAccessError> openRegular(const std::filesystem::path& path, struct stat* st,
                                                     int linkFlags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | linkFlags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) return std::unexpected(FileAccessError{FileAccessFailure::notFound, e});
    if (e == ELOOP && (linkFlags & O_NOFOLLOW) != 0) return std::unexpected(FileAccessError{FileAccessFailure::symbolicLink, e});
    // A socket or an unreadable device cannot be opened at all; the path's stat still tells
    // that it is no regular file, so the user hears the same reason as for a FIFO.
    struct stat byPath {};
    if ((linkFlags & O_NOFOLLOW) == 0 && ::stat(path.c_str(), &byPath) == 0 && !S_ISREG(byPath.st_mode))
      return std::unexpected(FileAccessError{FileAccessFailure::notRegularFile, 0});
    return std::unexpected(FileAccessError{FileAccessFailure::ioError, e});
  }
  struct stat local {};
  struct stat& info = st ? *st : local;
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(FileAccessError{FileAccessFailure::ioError, errno});
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(FileAccessError{FileAccessFailure::notRegularFile, 0});
  }
  // Regular files never block; plain blocking reads are simpler to reason about.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::expected<UniqueFd, FileAccessError> openRegularFile(const std::filesystem::path& path,
                                                         struct stat* st) {
  return openRegular(path, st, O_NOFOLLOW);
}

std::expected<UniqueFd, FileAccessError> openUserRegularFile(const std::filesystem::path& path,
                                                             struct stat* st) {
  return openRegular(path, st, 0);
}

std::expected<std::filesystem::path, FileAccessError> resolveDestinationLinks(std::filesystem::path path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int maximumLinks = 40;
  for (int followed = 0;; ++followed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(FileAccessError{FileAccessFailure::ioError, errno});
    }
    if (!S_ISLNK(info.st_mode)) return path;
    if (followed == maximumLinks) return std::unexpected(FileAccessError{FileAccessFailure::ioError, ELOOP});
    std::error_code error;
    auto target = std::filesystem::read_symlink(path, error);
    if (error) return std::unexpected(FileAccessError{FileAccessFailure::ioError, error.value()});
    path = target.is_absolute() ? std::move(target) : path.parent_path() / target;
  }
}

std::expected<std::vector<std::byte>, FileAccessError> readAll(int fd, std::size_t limit) {
  std::vector<std::byte> data;
  std::byte chunk[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileAccessError{FileAccessFailure::ioError, errno});
    }
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(FileAccessError{FileAccessFailure::tooLarge, 0});
    }
    data.insert(data.end(), chunk, chunk + n);
    offset += n;
  }
  return data;
}

std::expected<std::vector<std::byte>, FileAccessError> readPrivateFile(
    const std::filesystem::path& path, std::size_t limit) {
  struct stat info {};
  auto fd = openRegularFile(path, &info);
  if (!fd) return std::unexpected(fd.error());
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(FileAccessError{FileAccessFailure::notOwnedByUser, 0});
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(FileAccessError{FileAccessFailure::groupOrOtherAccess, 0});
  }
  if (static_cast<std::size_t>(info.st_size) > limit) {
    return std::unexpected(FileAccessError{FileAccessFailure::tooLarge, 0});
  }
  return readAll(fd->get(), limit);
}

}  // namespace netloom::platform
