#pragma once

// The file handle the writers write through: a descriptor with a write buffer, so that the
// many small pieces of a capture file cost few system calls. Failures carry errno.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "Vantler/Model/NativeBridgeError.hpp"

namespace vantler {

// A writer refuses a record with its own sentence, or the handle fails with a system error.
using CaptureWriteFailure = std::variant<NativeBridgeError, std::error_code>;
using CaptureWriteResult = std::expected<void, CaptureWriteFailure>;

// A writer's refusal of what its format cannot hold.
CaptureWriteResult refuseToWrite(std::string message);

class CaptureFileOutput {
 public:
  explicit CaptureFileOutput(int fd, std::size_t bufferSize = 1 << 20) : fd_(fd), capacity_(bufferSize) {
    buffer_.reserve(capacity_);
  }
  CaptureFileOutput(const CaptureFileOutput&) = delete;
  CaptureFileOutput& operator=(const CaptureFileOutput&) = delete;

  CaptureWriteResult writeAll(std::span<const std::uint8_t> bytes);
  std::expected<void, std::error_code> flush();

 private:
  std::expected<void, std::error_code> writeThrough(std::span<const std::uint8_t> bytes);

  int fd_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace vantler
