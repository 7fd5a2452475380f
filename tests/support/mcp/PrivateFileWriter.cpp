/*
 * Writes content to an owner-only temporary file in the target's directory, syncs it, then renames
 * it over the target, so readers see either the old file or the whole new one. Each failure after
 * creation closes the descriptor if still open, unlinks the temporary and returns the errno text.
 */
#include "tests/support/mcp/PrivateFileWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace netloom::standin {

std::expected<void, std::string> writePrivateFileAtomically(const std::filesystem::path& path,
                                                            std::string_view content) {
  std::random_device random;
  // Staying in the same directory keeps the rename on one filesystem; a name collision fails under
  // O_EXCL instead of overwriting.
  const auto temporary = path.parent_path() /
                         ("." + path.filename().string() + ".tmp." + std::to_string(random()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return std::unexpected(std::string("cannot create ") + std::strerror(errno));
  auto fail = [&](const char* what) {
    const std::string message = std::string(what) + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temporary.c_str());
    return std::unexpected(message);
  };
  // The mode argument is masked by umask; the file must be 0600 whatever the umask says.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail("fchmod");
  std::size_t done = 0;
  // Short writes resume at offset done; EINTR retries the same slice.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps the target from naming unwritten data.
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string("close: ") + std::strerror(errno));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string message = std::string("rename: ") + std::strerror(errno);
    ::unlink(temporary.c_str());
    return std::unexpected(message);
  }
  return {};
}

}  // namespace netloom::standin
