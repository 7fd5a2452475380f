/*
 * Opens files for reading without being redirected by symbolic links. openRegularFile refuses a
 * link as the last component. openUserRegularFile instead walks a user-given path one component at
 * a time through resolveUserPath, following links itself under the kernel's protected_symlinks
 * rule and leaving /proc links to the kernel. Both finish in regularOnly, which rejects anything
 * but a regular file and clears O_NONBLOCK. readAll reads by pread up to a limit, and
 * readPrivateFile adds owner and permission checks on top.
 */
#include "Platform/FileAccess.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
  // Only ioError gets here, described by its stored errno.
  return std::strerror(errnoValue);
}

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int kMaximumLinks = 40;

// ENOENT becomes notFound; every other errno becomes ioError with the value kept.
std::unexpected<FileAccessError> failure(int errnoValue) {
  if (errnoValue == ENOENT)
    return std::unexpected(FileAccessError{FileAccessFailure::notFound, errnoValue});
  return std::unexpected(FileAccessError{FileAccessFailure::ioError, errnoValue});
}

// After a successful open: the descriptor must show a regular file.
std::expected<UniqueFd, FileAccessError> regularOnly(UniqueFd fd, struct stat* st) {
  struct stat local {};
  // A caller that passes null st still gets the check, made into a local.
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

// O_NONBLOCK keeps opening a FIFO from hanging until a writer appears; regularOnly then rejects
// it.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The rule the kernel applies with protected_symlinks: in a sticky, world-writable folder a link
// is followed only when the caller or the folder's owner owns it.
bool mayFollow(const struct stat& folder, const struct stat& link) {
  // Only a sticky, world-writable folder such as /tmp restricts which links may be followed.
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// Links under /proc, such as /proc/self/fd/N, are resolved by the kernel and cannot be walked as
// text.
bool onProcFileSystem(int folder) {
  struct statfs info {};
  return ::fstatfs(folder, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// relative_path drops the root. "." is dropped and ".." is kept for the walk to handle.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part.string());
  return parts;
}

std::filesystem::path joined(const std::vector<std::string>& parts, const std::string& name) {
  std::filesystem::path path = "/";
  for (const auto& part : parts) path /= part;
  // The name "." stands for the folder itself and adds nothing to the path.
  return name == "." ? path : path / name;
}

// O_PATH opens the folder only to walk through it. O_NOFOLLOW is the default; passing 0 lets the
// kernel follow a /proc link.
UniqueFd openFolder(int at, const char* name, int extraFlags = O_NOFOLLOW) {
  return UniqueFd(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | extraFlags));
}

}  // namespace

// For a /proc link, kernelLink drops O_NOFOLLOW so that the kernel follows it at open time.
UniqueFd UserPath::open(int flags, mode_t mode) const {
  return UniqueFd(
      ::openat(folder.get(), name.c_str(), flags | (kernelLink ? 0 : O_NOFOLLOW), mode));
}

std::expected<UserPath, FileAccessError> resolveUserPath(const std::filesystem::path& path) {
  if (path.empty()) return failure(ENOENT);
  std::vector<std::string> parts;  // the folder's path, without links
  UniqueFd folder;
  if (path.is_absolute()) {
    folder = openFolder(AT_FDCWD, "/");
  } else {
    std::error_code error;
    const auto current = std::filesystem::current_path(error);
    if (error) return failure(error.value());
    parts = components(current);
    // A relative walk starts at ".", while `parts` takes the current directory's path so that the
    // resolved path stays absolute.
    folder = openFolder(AT_FDCWD, ".");
  }
  if (!folder) return failure(errno);

  // Components still to walk, the next one last.
  auto pending = components(path);
  // Reversed so that back() is always the next component.
  std::reverse(pending.begin(), pending.end());
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    if (name == "..") {
      // ".." is opened from the folder actually reached, so after a link it leads to the parent of
      // the link's target. At "/" the parts stay empty.
      folder = openFolder(folder.get(), "..");
      if (!folder) return failure(errno);
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    struct stat entry {};
    // AT_SYMLINK_NOFOLLOW so that a link is seen as a link, not as its target.
    if (::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      // A last component that does not exist yet is a file to create.
      if (errno == ENOENT && last) return UserPath{std::move(folder), name, joined(parts, name)};
      return failure(errno);
    }
    if (S_ISLNK(entry.st_mode)) {
      // The count covers the whole walk, so the 41st link followed fails with ELOOP.
      if (++links > kMaximumLinks) return failure(ELOOP);
      struct stat holder {};
      if (::fstat(folder.get(), &holder) != 0) return failure(errno);
      // Refused with EACCES, as the kernel would refuse it.
      if (!mayFollow(holder, entry)) return failure(EACCES);
      // On /proc, a last component is returned for the kernel to follow. Otherwise the walk opens
      // through the link and reads the real path back from /proc/self/fd.
      if (onProcFileSystem(folder.get())) {
        if (last) return UserPath{std::move(folder), name, joined(parts, name), true};
        folder = openFolder(folder.get(), name.c_str(), 0);
        if (!folder) return failure(errno);
        std::error_code error;
        const auto reached =
            std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder.get()), error);
        if (error) return failure(error.value());
        parts = components(reached);
        continue;
      }
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(folder.get(), name.c_str(), target, sizeof target);
      if (length < 0) return failure(errno);
      if (length == 0) return failure(ENOENT);
      // A target that fills the buffer may be cut short, so it is refused.
      if (static_cast<std::size_t>(length) == sizeof target) return failure(ENAMETOOLONG);
      const std::filesystem::path to(std::string(target, static_cast<std::size_t>(length)));
      // An absolute target restarts at "/"; a relative one continues in the current folder.
      if (to.is_absolute()) {
        folder = openFolder(AT_FDCWD, "/");
        if (!folder) return failure(errno);
        parts.clear();
      }
      auto more = components(to);
      // The target's parts go in reversed, ahead of what remains: pending [c] and link b to "x/y"
      // give [c, y, x], so x, y, c come next in that order.
      pending.insert(pending.end(), more.rbegin(), more.rend());
      continue;
    }
    if (last) return UserPath{std::move(folder), name, joined(parts, name)};
    // Every component before the last must be a directory.
    if (!S_ISDIR(entry.st_mode)) return failure(ENOTDIR);
    folder = openFolder(folder.get(), name.c_str());
    if (!folder) return failure(errno);
    parts.push_back(name);
  }
  // The path names a folder itself ("/", "a/.."): its "." entry.
  return UserPath{std::move(folder), ".", joined(parts, ".")};
}

std::expected<UniqueFd, FileAccessError> openRegularFile(const std::filesystem::path& path,
                                                         struct stat* st) {
  // O_NOFOLLOW guards only the last component, and its ELOOP is reported as symbolicLink.
  UniqueFd fd(::open(path.c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd) {
    const int e = errno;
    if (e == ELOOP) return std::unexpected(FileAccessError{FileAccessFailure::symbolicLink, e});
    return failure(e);
  }
  return regularOnly(std::move(fd), st);
}

std::expected<UniqueFd, FileAccessError> openUserRegularFile(const std::filesystem::path& path,
                                                             struct stat* st,
                                                             std::filesystem::path* reached) {
  auto resolved = resolveUserPath(path);
  if (!resolved) return std::unexpected(resolved.error());
  UniqueFd fd = resolved->open(kReadFlags);
  if (!fd) {
    const int e = errno;
    // A socket or an unreadable device cannot be opened at all; its stat still tells that it
    // is no regular file, so the user hears the same reason as for a FIFO.
    struct stat byName {};
    // Only when the open failed for a reason other than ENOENT and the entry is neither regular
    // nor a link.
    if (e != ENOENT &&
        ::fstatat(resolved->folder.get(), resolved->name.c_str(), &byName,
                  resolved->kernelLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(byName.st_mode) && !S_ISLNK(byName.st_mode))
      return std::unexpected(FileAccessError{FileAccessFailure::notRegularFile, 0});
    return failure(e);
  }
  // Filled before the regular-file check, so it holds the resolved path even when that check then
  // fails.
  if (reached) *reached = resolved->path;
  return regularOnly(std::move(fd), st);
}

std::expected<std::vector<std::byte>, FileAccessError> readAll(int fd, std::size_t limit) {
  std::vector<std::byte> data;
  std::byte chunk[65536];
  off_t offset = 0;
  for (;;) {
    // pread from offset 0 reads the whole file whatever the descriptor's position, and leaves that
    // position unchanged.
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileAccessError{FileAccessFailure::ioError, errno});
    }
    if (n == 0) break;
    // A file of exactly `limit` bytes passes; one more byte gives tooLarge.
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
  // The file must belong to the effective user and allow no access to group or others.
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(FileAccessError{FileAccessFailure::notOwnedByUser, 0});
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return std::unexpected(FileAccessError{FileAccessFailure::groupOrOtherAccess, 0});
  }
  // The size is checked before any read; readAll still applies the limit if the file grows
  // meanwhile.
  if (static_cast<std::size_t>(info.st_size) > limit) {
    return std::unexpected(FileAccessError{FileAccessFailure::tooLarge, 0});
  }
  return readAll(fd->get(), limit);
}

}  // namespace netloom::platform
