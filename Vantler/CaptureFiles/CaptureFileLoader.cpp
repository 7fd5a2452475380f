#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/FileAccess.hpp"
#include "Vantler/CaptureFiles/PcapFileReader.hpp"
#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"

namespace vantler {
namespace {

// Reads with read() into one buffer sized by fstat; no memory mapping, since a file truncated
// while mapped would kill the process. A file that grows or shrinks meanwhile is read as found.
bool readWhole(int fd, std::size_t expectedSize, std::vector<std::uint8_t>& data) {
  data.resize(expectedSize + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  data.resize(filled);
  return true;
}

}  // namespace

std::expected<NativeCaptureFile, NativeBridgeError> readCaptureFile(const FileURL& url,
                                                                    std::span<const std::uint8_t> data,
                                                                    int attributeFd) {
  static constexpr std::uint8_t sectionHeader[4] = {0x0A, 0x0D, 0x0D, 0x0A};
  if (bytesEqual(data, 0, sectionHeader)) return PcapNGReader{url, data}.read();
  return PcapReader{url, data, attributeFd}.read();
}

std::expected<NativeCaptureFile, NativeBridgeError> loadCaptureFile(const FileURL& url) {
  const auto couldNotRead = [&] {
    return std::unexpected(makeNativeBridgeError(7, "Netloom could not read " + url.path.filename().string() + "."));
  };
  struct stat info {};
  auto fd = netloom::platform::openRegularFile(url.path, &info);
  if (!fd) return couldNotRead();
  std::vector<std::uint8_t> data;
  if (!readWhole(fd->get(), static_cast<std::size_t>(info.st_size), data)) return couldNotRead();
  return readCaptureFile(url, data, fd->get());
}

}  // namespace vantler
