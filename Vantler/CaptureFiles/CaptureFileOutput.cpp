/*
 * Buffers writes to one file descriptor so that many small pieces cost few system calls. writeAll
 * gathers pieces in a buffer of fixed capacity. flush hands the buffer to writeThrough, which
 * retries interrupted writes and continues after partial ones.
 */
#include "Vantler/CaptureFiles/CaptureFileOutput.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vantler {

std::expected<void, std::error_code> CaptureFileOutput::writeThrough(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked; the span advances by n each pass, so 10 bytes taken
    // 4, 4 and 2 at a time loop three times.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

CaptureWriteResult refuseToWrite(std::string message) {
  return std::unexpected(CaptureWriteFailure(
      makeNativeBridgeError(NativeBridgeErrorKind::writeFailed, std::move(message))));
}

CaptureWriteResult CaptureFileOutput::writeAll(std::span<const std::uint8_t> bytes) {
  // Flushing first keeps the bytes in order; a piece of at least capacity bytes then bypasses the
  // buffer altogether.
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    if (bytes.size() >= capacity_) {
      if (auto written = writeThrough(bytes); !written) return std::unexpected(written.error());
      return {};
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::error_code> CaptureFileOutput::flush() {
  auto written = writeThrough(buffer_);
  buffer_.clear();
  return written;
}

}  // namespace vantler
