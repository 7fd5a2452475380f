#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/FileAccess.hpp"
#include "Vantler/CaptureFiles/PcapFileReader.hpp"
#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"

namespace vantler {
namespace {

// The whole file in anonymous memory, filled with read(): no mapping of the file itself, since
// a file truncated while mapped would kill the process. The readers report how far they got,
// and the pages before that go back to the system while the records take their copies.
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

  void release(std::size_t offset) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t end = offset / page * page;
    if (end > released_) {
      ::madvise(base_ + released_, end - released_, MADV_DONTNEED);
      released_ = end;
    }
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t released_ = 0;
};

std::expected<NativeCaptureFile, NativeBridgeError> chooseReader(const FileURL& url, std::span<const std::uint8_t> data,
                                                                 int attributeFd,
                                                                 std::function<void(std::size_t)> release) {
  static constexpr std::uint8_t sectionHeader[4] = {0x0A, 0x0D, 0x0D, 0x0A};
  if (bytesEqual(data, 0, sectionHeader)) return PcapNGReader{url, data, std::move(release)}.read();
  return PcapReader{url, data, attributeFd, std::move(release)}.read();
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
  auto fd = netloom::platform::openRegularFile(url.path, &info);
  if (!fd) return couldNotRead();
  FileContents contents;
  if (info.st_size < 0 || !contents.read(fd->get(), static_cast<std::size_t>(info.st_size))) return couldNotRead();
  return chooseReader(url, contents.bytes(), fd->get(), [&contents](std::size_t offset) { contents.release(offset); });
}

}  // namespace vantler
