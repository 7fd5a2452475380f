#pragma once

// The TLS key log the user chooses (NSS key log text): handed to libwireshark's TLS preference,
// and summarised so that the host can tell whether the file is a key log. A summary passed back
// in makes the next one scan only what was appended since.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>

#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/Support/FileURL.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

// What one line adds to the three counts.
struct TLSKeyLogLineCounts {
  std::int64_t keyCount = 0;
  std::int64_t sessionCount = 0;
  std::int64_t invalidLineCount = 0;

  auto fields() const { return std::tie(keyCount, sessionCount, invalidLineCount); }
  friend bool operator==(const TLSKeyLogLineCounts&, const TLSKeyLogLineCounts&) = default;
};

struct TLSKeyLogSummary {
  std::uint64_t byteCount = 0;
  std::int64_t keyCount = 0;
  std::int64_t sessionCount = 0;
  std::int64_t invalidLineCount = 0;
  bool containsBinaryData = false;

  TLSKeyLogSummary() = default;
  TLSKeyLogSummary(std::uint64_t byteCount, std::int64_t keyCount, std::int64_t sessionCount,
                   std::int64_t invalidLineCount, bool containsBinaryData)
      : byteCount(byteCount),
        keyCount(keyCount),
        sessionCount(sessionCount),
        invalidLineCount(invalidLineCount),
        containsBinaryData(containsBinaryData) {}

  // An empty or comment-only file counts as a key log.
  bool isKeyLog() const {
    return keyCount > 0 || (invalidLineCount == 0 && !containsBinaryData);
  }

  // Where the next summary of the same file resumes.
  const std::optional<std::uint64_t>& fileNumber() const { return fileNumber_; }
  std::uint64_t resumeOffset() const { return resumeOffset_; }
  const TLSKeyLogLineCounts& trailingLine() const { return trailingLine_; }

  auto fields() const {
    return std::tie(byteCount, keyCount, sessionCount, invalidLineCount, containsBinaryData,
                    fileNumber_, resumeOffset_, trailingLine_);
  }
  friend bool operator==(const TLSKeyLogSummary& a, const TLSKeyLogSummary& b) {
    return a.fields() == b.fields();
  }

 private:
  friend struct TLSKeyLog;
  std::optional<std::uint64_t> fileNumber_;
  std::uint64_t resumeOffset_ = 0;
  TLSKeyLogLineCounts trailingLine_;
};

struct TLSKeyLog {
  // Absent clears libwireshark's key log; the file is not examined here.
  static void setKeyLogFile(const std::optional<FileURL>& url);

  // Fails with the file system's error, or NativeBridgeErrorKind::notAvailable "It isn't a
  // regular file." (a FIFO or a device is refused at once, never read). A file that shrank, was
  // replaced or held binary data is scanned afresh.
  static std::expected<TLSKeyLogSummary, NativeBridgeError> summarize(
      const FileURL& url, const std::optional<TLSKeyLogSummary>& previous = std::nullopt);

  // One line, without its line feed, to what it adds to the counts.
  static TLSKeyLogLineCounts countKeyLogLine(std::string_view line);
};

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::TLSKeyLogLineCounts);
VANTLER_MEMBERWISE_HASH(vantler::TLSKeyLogSummary);
