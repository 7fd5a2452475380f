/*
 * Writes a private file through a temporary sibling that is created exclusively, written, flushed,
 * closed and renamed onto the target; any return before the rename leaves the sibling's destructor
 * to unlink it. Also clears old entries of an owned directory: each listing is read into names
 * first, then each entry is checked with fstatat without following links and removed, directories
 * recursively up to a fixed depth.
 */
#include "Platform/PrivateFiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace netloom::platform {

namespace {

std::unexpected<PrivateWriteError> fail(PrivateWriteFailure failure, int e = 0) {
  return std::unexpected(PrivateWriteError{failure, e});
}

// Moves without replacing. Some file systems lack RENAME_NOREPLACE; a hard link is just as
// exclusive there.
int renameNoReplace(int folder, const char* from, const char* to) {
  // With RENAME_NOREPLACE an existing target fails with EEXIST. Only when the flag itself is
  // unsupported (EINVAL or ENOSYS) does linkat take over; it fails with EEXIST in the same case,
  // and on success the temporary name is dropped.
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(folder, from, folder, to, 0) != 0) return -1;
  ::unlinkat(folder, from, 0);
  return 0;
}

// A directory nested deeper than this is left in place, and the removal of each directory above it
// then fails and is ignored.
constexpr int maximumRemovalDepth = 32;

// A listing on its own descriptor, so that closing it leaves `dirFd` open.
DIR* openListing(int dirFd) {
  const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) ::close(copy);
  return listing;
}

void removeEntryAt(int dirFd, const char* name, int depth);

void removeDirectoryContents(int dirFd, int depth) {
  DIR* listing = openListing(dirFd);
  if (listing == nullptr) return;
  // Names are gathered and the listing closed before anything is removed, since removing entries
  // while readdir walks a directory leaves open which of them it still returns.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(listing);
  for (const auto& n : names) removeEntryAt(dirFd, n.c_str(), depth + 1);
}

void removeEntryAt(int dirFd, const char* name, int depth) {
  struct stat st {};
  // Without following, a link is reported as a link, so it reaches the plain unlink below and its
  // target is never touched.
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (depth >= maximumRemovalDepth) return;
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry became a link or a non-directory
    // after the fstatat.
    UniqueFd sub(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return;
    removeDirectoryContents(sub.get(), depth);
    ::unlinkat(dirFd, name, AT_REMOVEDIR);
    return;
  }
  ::unlinkat(dirFd, name, 0);
}

}  // namespace

std::string PrivateWriteError::describe() const {
  std::string text;
  switch (failure) {
    case PrivateWriteFailure::tooLarge: return "the data is too large";
    case PrivateWriteFailure::symbolicLink: return "the temporary path is a symbolic link";
    case PrivateWriteFailure::createFailed: text = "the temporary file could not be created"; break;
    case PrivateWriteFailure::writeFailed: text = "the file could not be written"; break;
    case PrivateWriteFailure::syncFailed: text = "the file could not be flushed"; break;
    case PrivateWriteFailure::targetExists: return "the target file already exists";
    case PrivateWriteFailure::renameFailed: text = "the file could not be moved into place"; break;
  }
  // The three cases that return above never carry an errno suffix; the others get one whenever
  // errnoValue is set.
  if (errnoValue != 0) text += std::string(" (") + std::strerror(errnoValue) + ")";
  return text;
}

std::expected<TemporarySibling, PrivateWriteError> TemporarySibling::create(
    int folder, const std::filesystem::path& target, UuidLetterCase letters) {
  auto path = target.parent_path() / ("." + target.filename().string() + "." +
                                       uuidText(makeRandomUuid(), letters) + ".tmp");
  UniqueFd fd(::openat(folder, path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int e = errno;
    // ELOOP comes from O_NOFOLLOW meeting a link at the temporary name; an existing file fails
    // O_EXCL with EEXIST and counts as createFailed.
    return fail(e == ELOOP ? PrivateWriteFailure::symbolicLink : PrivateWriteFailure::createFailed,
                e);
  }
  return TemporarySibling(folder, target, std::move(path), std::move(fd));
}

TemporarySibling::TemporarySibling(int folder, std::filesystem::path target,
                                   std::filesystem::path path, UniqueFd fd)
    : folder_(folder), target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)) {}

TemporarySibling::TemporarySibling(TemporarySibling&& other) noexcept
    : folder_(other.folder_),
      target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      placed_(std::exchange(other.placed_, true)) {}

TemporarySibling::~TemporarySibling() {
  if (placed_) return;
  fd_.reset();
  ::unlinkat(folder_, path_.c_str(), 0);
}

std::expected<void, PrivateWriteError> TemporarySibling::moveIntoPlace(ExistingTarget existing) {
  // fsync comes before the rename, so the target never names data not yet on disk; fd_.release()
  // then hands the descriptor to close, so the destructor never closes it again.
  if (::fsync(fd_.get()) != 0) return fail(PrivateWriteFailure::syncFailed, errno);
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd_.release()) != 0) return fail(PrivateWriteFailure::writeFailed, errno);
  // keep maps EEXIST from renameNoReplace to targetExists; replace lets renameat swap the target
  // out in one step.
  if (existing == ExistingTarget::keep) {
    if (renameNoReplace(folder_, path_.c_str(), target_.c_str()) != 0) {
      const int e = errno;
      return fail(
          e == EEXIST ? PrivateWriteFailure::targetExists : PrivateWriteFailure::renameFailed, e);
    }
  } else if (::renameat(folder_, path_.c_str(), folder_, target_.c_str()) != 0) {
    return fail(PrivateWriteFailure::renameFailed, errno);
  }
  // Set only after a successful rename, so every failure above leaves the destructor to unlink the
  // temporary file.
  placed_ = true;
  return {};
}

std::expected<void, PrivateWriteError> writePrivateFileAtomically(
    const std::filesystem::path& target, std::string_view data, std::size_t limit,
    ExistingTarget existing) {
  if (data.size() > limit) return fail(PrivateWriteFailure::tooLarge);
  auto temporary = TemporarySibling::create(AT_FDCWD, target, UuidLetterCase::lower);
  if (!temporary) return std::unexpected(temporary.error());
  std::size_t offset = 0;
  while (offset < data.size()) {
    const ssize_t n = ::write(temporary->fd(), data.data() + offset, data.size() - offset);
    // A write of zero bytes fails with errno 0 instead of looping forever.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(PrivateWriteFailure::writeFailed, errno);
    if (n == 0) return fail(PrivateWriteFailure::writeFailed, 0);
    offset += static_cast<std::size_t>(n);
  }
  return temporary->moveIntoPlace(existing);
}

void removeEntriesOlderThan(const std::filesystem::path& dir, double cutoff) {
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return;
  struct stat dirInfo {};
  if (::fstat(dirFd.get(), &dirInfo) != 0 || dirInfo.st_uid != ::geteuid()) return;
  DIR* listing = openListing(dirFd.get());
  if (listing == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, such as one removed since readdir listed it, counts as
    // stale; removeEntryAt then finds nothing and returns.
    if (::fstatat(dirFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      stale.emplace_back(name);
      continue;
    }
    // tv_sec 1000 and tv_nsec 500000000 give 1000.5, which a cutoff of 1000.6 removes and a cutoff
    // of 1000.5 keeps.
    const double modified =
        static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (modified < cutoff) stale.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : stale) removeEntryAt(dirFd.get(), name.c_str(), 0);
}

}  // namespace netloom::platform
