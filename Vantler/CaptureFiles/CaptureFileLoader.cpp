#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "Platform/FileAccess.hpp"
#include "Platform/LargePages.hpp"
#include "Vantler/CaptureFiles/PcapFileReader.hpp"
#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"

namespace vantler {
namespace {

// The whole file in anonymous memory, filled with read(): no mapping of the file itself, since
// a file truncated while mapped would kill the process. The records are slices of it and keep
// it alive, so a load costs the file's size once, not twice.
class FileContents {
 public:
  static constexpr std::size_t kPartedReadFrom = std::size_t{32} << 20;
  static constexpr std::size_t kReadParts = 4;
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
    netloom::platform::adviseLargePages(base_, capacity_);
    // A big file is read in parts side by side: most of a read's time goes to the kernel
    // clearing and filling fresh pages.
    const std::size_t parts = capacity_ >= kPartedReadFrom ? kReadParts : 1;
    const std::size_t step = (capacity_ + parts - 1) / parts;
    std::vector<std::size_t> filled(parts, 0);
    std::vector<std::uint8_t> failed(parts, 0);  // bytes, not bits: written from several threads
    auto readPart = [&](std::size_t part) {
      const std::size_t begin = part * step;
      const std::size_t end = std::min(capacity_, begin + step);
      std::size_t& done = filled[part];
      while (begin + done < end) {
        const ssize_t n = ::pread(fd, base_ + begin + done, end - begin - done,
                                  static_cast<off_t>(begin + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed[part] = n < 0 ? 1 : 0;
          return;
        }
        done += static_cast<std::size_t>(n);
      }
    };
    netloom::platform::fillSideBySide(parts, readPart);
    // What the parts read up to the first one that came up short: a file that shrank meanwhile
    // is read as found.
    for (std::size_t part = 0; part < parts; ++part) {
      if (failed[part]) return false;
      size_ += filled[part];
      if (part * step + filled[part] < std::min(capacity_, (part + 1) * step)) break;
    }
    return true;
  }

  std::span<const std::uint8_t> bytes() const { return {base_, size_}; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

constexpr std::uint8_t sectionHeader[4] = {0x0A, 0x0D, 0x0D, 0x0A};

NativeBridgeError couldNotRead(const FileURL& url) {
  return makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                               "Netloom could not read " + url.path.filename().string() + ".");
}

std::expected<NativeCaptureFile, NativeBridgeError> chooseReader(const FileURL& url, std::span<const std::uint8_t> data,
                                                                 int attributeFd, std::shared_ptr<const void> owner) {
  try {
    if (bytesEqual(data, 0, sectionHeader)) return PcapNGReader{url, data, std::move(owner)}.read();
    return PcapReader{url, data, attributeFd, std::move(owner)}.read();
  } catch (const std::bad_alloc&) {
    // The readers keep what they read when memory runs out after some records; this is
    // running out before any.
    return std::unexpected(couldNotRead(url));
  }
}

// The pcap header, or the start of a pcapng section: enough to tell a capture from anything else.
constexpr std::size_t headLength = pcapHeaderLength;

// Whether the first bytes of a file of `size` bytes call for reading it whole. When they do
// not, they are the whole file or no capture, and the reader says the same of them as of the
// whole file.
bool headNeedsWholeFile(std::span<const std::uint8_t> head, std::size_t size) {
  if (head.size() < headLength || head.size() == size) return false;
  if (bytesEqual(head, 0, sectionHeader)) return true;
  return PcapReader{{}, head}.read().has_value();
}

}  // namespace

std::expected<NativeCaptureFile, NativeBridgeError> loadCaptureFile(
    const FileURL& url, const std::function<void()>& beforeWholeRead) try {
  struct stat info {};
  // The user named this file: a link to it is how they reach it.
  auto fd = netloom::platform::openUserRegularFile(url.path, &info);
  if (!fd || info.st_size < 0) return std::unexpected(couldNotRead(url));
  const auto size = static_cast<std::size_t>(info.st_size);

  // A large file that is no capture is refused from its first bytes, before it is read.
  std::uint8_t headBytes[headLength];
  ssize_t headRead = 0;
  do headRead = ::pread(fd->get(), headBytes, std::min(size, headLength), 0);
  while (headRead < 0 && errno == EINTR);
  if (headRead < 0) return std::unexpected(couldNotRead(url));
  const std::span<const std::uint8_t> head(headBytes, static_cast<std::size_t>(headRead));
  if (!headNeedsWholeFile(head, size)) return chooseReader(url, head, fd->get(), nullptr);
  if (beforeWholeRead) beforeWholeRead();

  auto contents = std::make_shared<FileContents>();
  if (!contents->read(fd->get(), size)) return std::unexpected(couldNotRead(url));
  const auto bytes = contents->bytes();
  return chooseReader(url, bytes, fd->get(), std::move(contents));
} catch (const std::bad_alloc&) {
  return std::unexpected(couldNotRead(url));
}

}  // namespace vantler
