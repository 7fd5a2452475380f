/*
 * Writes each reported critical exception as a plain-text block appended to one log file under a
 * per-user data directory. appendCriticalExceptionReport holds the instance mutex while it makes
 * the Netloom/Logs directory and builds the entry from the report, the injected clock and the
 * bundle strings. It then appends to the existing file, or creates the file through a temporary
 * file that is renamed into place. The anonymous helpers do the file work and return error codes
 * instead of throwing. sharedCriticalExceptionLogger builds one process-wide instance from uname
 * and the compile-time version macros.
 */
#include "Vantler/Dissection/WiresharkCriticalExceptionLogger.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "Platform/UniqueFd.hpp"

namespace vantler {

namespace {

using netloom::platform::UniqueFd;

constexpr const char* kLogFileName = "wireshark-critical-exceptions.log";

// An all-whitespace input leaves start == end and gives an empty string, which
// firstBundleInfoString treats as absent.
std::string Trimmed(std::string_view text) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && isSpace(text[start])) ++start;
  while (end > start && isSpace(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

std::string Iso8601(Date date) {
  // Fractions are floored, so 1.9 seconds after the epoch prints with second 01. A NaN or infinite
  // value falls back to the epoch itself.
  const double seconds = std::floor(date.secondsSince1970);
  const std::time_t whole = std::isfinite(seconds) ? static_cast<std::time_t>(seconds) : 0;
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

std::error_code LastError() {
  return {errno, std::generic_category()};
}

// Loops because write may accept fewer bytes than asked. EINTR retries at the same offset. Any
// other failure returns errno, and the bytes already written stay in the file.
std::error_code WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// The log never follows a link and is never anything but a regular file.
std::error_code AppendToExisting(const std::filesystem::path& file, const std::string& bytes) {
  // O_APPEND puts each write at the current end even with other writers. O_NOFOLLOW fails on a
  // symbolic link, and O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG check then
  // rejects.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return LastError();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return WriteAll(fd.get(), bytes);
}

// A new log holds the complete first entry or does not exist: written aside, then moved in
// without replacing a log that another writer created meanwhile.
std::error_code CreateWithEntry(const std::filesystem::path& file, const std::string& bytes) {
  // mkostemp rewrites the trailing XXXXXX in place, so the buffer must be mutable. It sits beside
  // the log so that the rename stays within one directory.
  std::string temporary = (file.parent_path() / ".wireshark-critical-exceptions.XXXXXX").string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return LastError();
  ::fchmod(fd.get(), 0600);
  if (auto error = WriteAll(fd.get(), bytes)) {
    ::unlink(temporary.c_str());
    return error;
  }
  fd.reset();
  // RENAME_NOREPLACE fails with EEXIST instead of replacing a log created after the lstat. The
  // entry then goes to that file by append, so it is written once either way.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
    const std::error_code error = LastError();
    ::unlink(temporary.c_str());
    if (error == std::errc::file_exists) return AppendToExisting(file, bytes);
    return error;
  }
  return {};
}

}  // namespace

// defaultLoggerBaseURL is used only when no base is passed; an explicitly passed empty path is
// kept.
WiresharkCriticalExceptionLogger::WiresharkCriticalExceptionLogger(
    std::optional<std::filesystem::path> applicationSupportBaseURL, BundleInfo bundleInfo,
    std::string operatingSystemVersion, std::string architecture,
    std::function<Date()> dateProvider)
    : base_(applicationSupportBaseURL ? *applicationSupportBaseURL : defaultLoggerBaseURL()),
      bundleInfo_(std::move(bundleInfo)),
      operatingSystemVersion_(std::move(operatingSystemVersion)),
      architecture_(std::move(architecture)),
      dateProvider_(std::move(dateProvider)) {}

// XDG_DATA_HOME counts only when it is absolute. Otherwise the path is HOME/.local/share, and
// without HOME it becomes /.local/share.
std::filesystem::path WiresharkCriticalExceptionLogger::defaultLoggerBaseURL() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/')
    return data;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".local" / "share";
}

std::expected<std::filesystem::path, std::error_code>
WiresharkCriticalExceptionLogger::criticalExceptionLogsDirectory() const {
  // create_directories also succeeds when the directory already exists, so each append repeats
  // only that check.
  const std::filesystem::path directory = base_ / "Netloom" / "Logs";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(error);
  return directory;
}

// Returns the first key whose value is a string that stays non-empty after trimming. Non-string
// values and blank strings fall through to the next key. For example, a blank CFBundleDisplayName
// with CFBundleName "Netloom" gives "Netloom".
std::optional<std::string> WiresharkCriticalExceptionLogger::firstBundleInfoString(
    std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys) {
    const auto found = bundleInfo_.find(std::string(key));
    if (found == bundleInfo_.end()) continue;
    const auto* text = std::get_if<std::string>(&found->second);
    if (text == nullptr) continue;
    std::string value = Trimmed(*text);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string WiresharkCriticalExceptionLogger::criticalExceptionLogEntry(
    const WiresharkCriticalExceptionReport& report) const {
  // The "---" line separates entries in the appended log, and every field ends with its own
  // newline.
  std::string entry = "---\n";
  entry += "Timestamp: " + Iso8601(dateProvider_()) + "\n";
  entry += "App Name: " +
           firstBundleInfoString({"CFBundleDisplayName", "CFBundleName", "CFBundleExecutable"})
               .value_or("Netloom") +
           "\n";
  entry +=
      "App Version: " + firstBundleInfoString({"CFBundleShortVersionString"}).value_or("Unknown") +
      "\n";
  entry +=
      "Build Version: " + firstBundleInfoString({"CFBundleVersion"}).value_or("Unknown") + "\n";
  entry +=
      "Bundle Identifier: " + firstBundleInfoString({"CFBundleIdentifier"}).value_or("Unknown") +
      "\n";
  entry += "Linux: " + operatingSystemVersion_ + "\n";
  entry += "Architecture: " + architecture_ + "\n";
  entry += "Operation: " + report.operation + "\n";
  entry += "Exception: " + report.exceptionName + "\n";
  entry += "Exception Group: " + std::to_string(report.exceptionGroup) + "\n";
  entry += "Exception Code: " + std::to_string(report.exceptionCode) + "\n";
  // A missing identifier prints "unavailable", so a real identifier of 0 stays distinguishable.
  entry += report.packetIdentifier
               ? "Packet Identifier: " + std::to_string(*report.packetIdentifier) + "\n"
               : std::string("Packet Identifier: unavailable\n");
  entry += "Reason: " + report.reason + "\n";
  return entry;
}

std::expected<std::filesystem::path, std::error_code>
WiresharkCriticalExceptionLogger::appendCriticalExceptionReport(
    const WiresharkCriticalExceptionReport& report) {
  // The lock spans directory creation, the existence check and the write. Two appends from this
  // instance therefore never interleave or both create the file.
  std::lock_guard lock(queue_);
  auto directory = criticalExceptionLogsDirectory();
  if (!directory) return std::unexpected(directory.error());
  const std::filesystem::path file = *directory / kLogFileName;
  const std::string entry = criticalExceptionLogEntry(report);
  struct stat st {};
  // lstat does not follow links, so a link at the log path counts as existing and goes to
  // AppendToExisting, where O_NOFOLLOW refuses it.
  const bool exists = ::lstat(file.c_str(), &st) == 0;
  if (auto error = exists ? AppendToExisting(file, entry) : CreateWithEntry(file, entry))
    return std::unexpected(error);
  return file;
}

std::shared_ptr<WiresharkCriticalExceptionLogger> sharedCriticalExceptionLogger() {
  // Never destroyed: sessions made or torn down while the process exits still ask for it.
  static const auto* logger = new std::shared_ptr<WiresharkCriticalExceptionLogger>([] {
    // These keys are the ones criticalExceptionLogEntry looks up. The version keys exist only when
    // the build defines the macros; otherwise the entry prints "Unknown".
    BundleInfo info{{"CFBundleName", std::string("Netloom")},
                    {"CFBundleIdentifier", std::string("com.quillnet.Netloom")}};
#ifdef NETLOOM_VERSION
    info["CFBundleShortVersionString"] = std::string(NETLOOM_VERSION);
#endif
#ifdef NETLOOM_BUILD_NUMBER
    info["CFBundleVersion"] = std::string(NETLOOM_BUILD_NUMBER);
#endif
    struct utsname system {};
    std::string version = "unknown";
    std::string architecture = "unknown";
    // If uname fails, both fields stay "unknown".
    if (::uname(&system) == 0) {
      version = std::string(system.sysname) + " " + system.release;
      architecture = system.machine;
    }
    return std::make_shared<WiresharkCriticalExceptionLogger>(
        std::nullopt, std::move(info), std::move(version), std::move(architecture),
        [] { return Date::now(); });
  }());
  return *logger;
}

}  // namespace vantler
