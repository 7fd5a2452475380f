#pragma once

// Writing files that only the effective user may read, so that no reader ever sees a partial
// file: each is written to an exclusive temporary sibling, flushed and then moved into place.
// Also removing entries of a private directory without ever following a symbolic link.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "Platform/UniqueFd.hpp"
#include "Platform/Uuid.hpp"

namespace netloom::platform {

enum class PrivateWriteFailure {
  tooLarge,      // more data than the caller's limit; nothing was created
  symbolicLink,  // the temporary path is a link (ELOOP)
  createFailed,  // the temporary file could not be created
  writeFailed,
  syncFailed,
  targetExists,  // the target exists and must not be replaced
  renameFailed,
};

struct PrivateWriteError {
  PrivateWriteFailure failure;
  int errnoValue = 0;
  std::string describe() const;
};

enum class ExistingTarget { keep, replace };

// A file written beside its target and then moved over it in one step, so that no reader ever
// sees it partly written: "." + name + "." + random UUID + ".tmp" in the target's folder, made
// exclusively (O_EXCL, O_NOFOLLOW, mode 0600). It is removed again unless it was moved into place.
class TemporarySibling {
 public:
  // `target` is relative to `folder`, a directory descriptor or AT_FDCWD; `letters` is the case
  // of the UUID in the name.
  static std::expected<TemporarySibling, PrivateWriteError> create(
      int folder, const std::filesystem::path& target, UuidLetterCase letters);
  TemporarySibling(TemporarySibling&& other) noexcept;
  TemporarySibling& operator=(TemporarySibling&&) = delete;
  ~TemporarySibling();

  int fd() const { return fd_.get(); }
  // Flushes the file to disk, closes it and renames it to the target; with ExistingTarget::keep
  // the rename never replaces an existing file.
  std::expected<void, PrivateWriteError> moveIntoPlace(ExistingTarget existing);

 private:
  TemporarySibling(int folder, std::filesystem::path target, std::filesystem::path path,
                   UniqueFd fd);

  int folder_;
  std::filesystem::path target_;
  std::filesystem::path path_;
  UniqueFd fd_;
  bool placed_ = false;
};

// Writes `data` to a TemporarySibling of `target` (lower-case UUID) and moves it into place.
std::expected<void, PrivateWriteError> writePrivateFileAtomically(
    const std::filesystem::path& target, std::string_view data,
    std::size_t limit = std::numeric_limits<std::size_t>::max(),
    ExistingTarget existing = ExistingTarget::keep);

// Removes the direct entries of `dir` whose own modification time (lstat) is earlier than
// `cutoff` seconds since 1970, or cannot be read. `dir` must be a real directory owned by the
// effective user, else nothing happens. Links are removed, never followed; subdirectories are
// removed with their contents. Errors are ignored.
void removeEntriesOlderThan(const std::filesystem::path& dir, double cutoff);

}  // namespace netloom::platform
