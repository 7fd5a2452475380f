#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "Platform/FileAccess.hpp"
#include "Vantler/CaptureFiles/PcapFileReader.hpp"
#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"

namespace vantler {
namespace {

// The whole file in anonymous memory, filled with read(): no mapping of the file itself, since
// a file truncated while mapped would kill the process. The records are slices of it and keep
// it alive, so a load costs the file's size once, not twice.
class FileContents {
 public:
  FileContents() = default;
  FileContents(const FileContents&) = delete;
  FileContents& operator=(const FileContents&) = delete;
  ~FileContents() {
    if (base_) ::munmap(base_, capacity_);
  }

  // Reads up to `size` bytes (the size fstat gave): a file that changes meanwhile is read as found.
  bool read(int fd, std::size_t size) {
    if (size == 0) return true;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return false;
    base_ = static_cast<std::uint8_t*>(mapped);
    capacity_ = size;
    // Large pages: a few hundred faults instead of one per 4 KiB for a big file.
    ::madvise(base_, capacity_, MADV_HUGEPAGE);
    while (size_ < capacity_) {
      const ssize_t n = ::read(fd, base_ + size_, capacity_ - size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) break;
      size_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::span<const std::uint8_t> bytes() const { return {base_, size_}; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

std::expected<NativeCaptureFile, NativeBridgeError> chooseReader(const FileURL& url, std::span<const std::uint8_t> data,
                                                                 int attributeFd, std::shared_ptr<const void> owner) {
  static constexpr std::uint8_t sectionHeader[4] = {0x0A, 0x0D, 0x0D, 0x0A};
  if (bytesEqual(data, 0, sectionHeader)) return PcapNGReader{url, data, std::move(owner)}.read();
  return PcapReader{url, data, attributeFd, std::move(owner)}.read();
}

}  // namespace

std::expected<NativeCaptureFile, NativeBridgeError> readCaptureFile(const FileURL& url,
                                                                    std::span<const std::uint8_t> data,
                                                                    int attributeFd) {
  return chooseReader(url, data, attributeFd, nullptr);
}

std::expected<NativeCaptureFile, NativeBridgeError> loadCaptureFile(const FileURL& url) {
  const auto couldNotRead = [&] {
    return std::unexpected(makeNativeBridgeError(7, "Netloom could not read " + url.path.filename().string() + "."));
  };
  struct stat info {};
  // The user named this file: a link to it is how they reach it.
  auto fd = netloom::platform::openUserRegularFile(url.path, &info);
  if (!fd) return couldNotRead();
  auto contents = std::make_shared<FileContents>();
  if (info.st_size < 0 || !contents->read(fd->get(), static_cast<std::size_t>(info.st_size))) return couldNotRead();
  const auto bytes = contents->bytes();
  return chooseReader(url, bytes, fd->get(), std::move(contents));
}

}  // namespace vantler
