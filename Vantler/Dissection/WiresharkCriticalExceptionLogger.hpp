#pragma once

// Appends every critical exception that libwireshark raised to one text log under the
// application-support directory, so that the event is not lost after the fallback took over.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "Vantler/Model/Support/Date.hpp"

namespace vantler {

struct WiresharkCriticalExceptionReport {
  std::string operation;
  std::string exceptionName;
  std::uint64_t exceptionGroup = 0;
  std::uint64_t exceptionCode = 0;
  std::optional<std::uint64_t> packetIdentifier;
  std::string reason;

  friend bool operator==(const WiresharkCriticalExceptionReport&,
                         const WiresharkCriticalExceptionReport&) = default;
};

// A value of the host's bundle information: only text values count.
using BundleInfoValue = std::variant<std::string, std::int64_t, double, bool>;
using BundleInfo = std::map<std::string, BundleInfoValue>;

class WiresharkCriticalExceptionLogger {
 public:
  // Without a base, the user's application-support directory serves.
  WiresharkCriticalExceptionLogger(std::optional<std::filesystem::path> applicationSupportBaseURL,
                                   BundleInfo bundleInfo, std::string operatingSystemVersion,
                                   std::string architecture, std::function<Date()> dateProvider);

  // Appends one entry; every append of the process is serialised. Returns the log file.
  std::expected<std::filesystem::path, std::error_code> appendCriticalExceptionReport(
      const WiresharkCriticalExceptionReport& report);

  // Creates the directory and its missing parents first.
  std::expected<std::filesystem::path, std::error_code> criticalExceptionLogsDirectory() const;

  // The entry text; reads the clock once.
  std::string criticalExceptionLogEntry(const WiresharkCriticalExceptionReport& report) const;

  std::optional<std::string> firstBundleInfoString(
      std::initializer_list<std::string_view> keys) const;

  const std::filesystem::path& applicationSupportBaseURL() const { return base_; }

  static std::filesystem::path defaultLoggerBaseURL();

 private:
  std::filesystem::path base_;
  BundleInfo bundleInfo_;
  std::string operatingSystemVersion_;
  std::string architecture_;
  std::function<Date()> dateProvider_;
  std::mutex queue_;
};

// The process-wide logger, made on first use and never released.
std::shared_ptr<WiresharkCriticalExceptionLogger> sharedCriticalExceptionLogger();

}  // namespace vantler
