/*
 * Maps request ids to JSON files under a root with Requests and Responses subdirectories and turns
 * platform file failures into the store's own error codes. writeRequest makes the three
 * directories private, encodes the request and writes it atomically; readResponse reads the
 * matching response with a size limit and accepts it only when its version and id match. Removal
 * calls never report errors, and removeStaleFiles clears old entries from both subdirectories.
 */
#include "netloom-cli/Transport/NetloomCLIFileStore.hpp"

#include <unistd.h>

#include "Platform/Directories.hpp"
#include "Platform/FileAccess.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Platform/AsciiText.hpp"
#include "Platform/Uuid.hpp"

namespace netloom::cli {

namespace platform = netloom::platform;

std::string_view describe(NetloomCLIFileStoreError error) {
  switch (error) {
    case NetloomCLIFileStoreError::invalidIdentifier: return "The CLI request identifier is invalid.";
    case NetloomCLIFileStoreError::unavailable: return "The CLI request file is unavailable.";
    case NetloomCLIFileStoreError::unsafeFile: return "The CLI request file has unsafe metadata.";
    case NetloomCLIFileStoreError::fileTooLarge: return "The CLI request file is too large.";
    case NetloomCLIFileStoreError::invalidPayload: return "The CLI request file contains invalid JSON.";
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

// A write failure is either a store error, described by the fixed sentences above, or a directory
// creation error that carries its own text.
std::string describe(const NetloomCLIWriteFailure& failure) {
  if (const auto* error = std::get_if<NetloomCLIFileStoreError>(&failure)) {
    return std::string(describe(*error));
  }
  return std::get<NetloomCLIDirectoryCreationError>(failure).description;
}

NetloomCLIFileStore::NetloomCLIFileStore(std::optional<std::filesystem::path> root)
    : root_(root ? std::move(*root) : defaultRootURL()) {}

std::filesystem::path NetloomCLIFileStore::defaultRootURL() {
  return platform::applicationSupportDirectory() / "Netloom" / "CLI";
}

std::expected<std::filesystem::path, NetloomCLIFileStoreError> NetloomCLIFileStore::fileURL(
    std::string_view requestID, const std::filesystem::path& directory) {
  // The canonical form admits neither "/" nor "\", so the id is always one plain file name.
  if (!platform::isCanonicalUuidText(requestID)) {
    return std::unexpected(NetloomCLIFileStoreError::invalidIdentifier);
  }
  // Lower-casing makes ids that differ only in case share a single file name.
  return directory / (platform::asciiLowercased(requestID) + ".json");
}

// Creation failures keep the system's reason in the message; an unsafe existing directory and a
// failed permission change become store errors.
std::expected<void, NetloomCLIWriteFailure> NetloomCLIFileStore::ensureSecureDirectory(
    const std::filesystem::path& directory) {
  auto ok = platform::ensurePrivateDirectory(directory);
  if (ok) return {};
  switch (ok.error().failure) {
    case platform::PrivateDirectoryFailure::createFailed:
      return std::unexpected(NetloomCLIDirectoryCreationError{
          "The CLI directory " + directory.string() + " could not be created: " + ok.error().describe() + "."});
    case platform::PrivateDirectoryFailure::unsafe:
      return std::unexpected(NetloomCLIFileStoreError::unsafeFile);
    case platform::PrivateDirectoryFailure::chmodFailed:
      return std::unexpected(NetloomCLIFileStoreError::unavailable);
  }
  // Covers failure values outside the listed cases.
  return std::unexpected(NetloomCLIFileStoreError::unavailable);
}

std::expected<void, NetloomCLIFileStoreError> NetloomCLIFileStore::writeAtomically(
    std::string_view data, const std::filesystem::path& target, std::size_t limit) {
  auto written = platform::writePrivateFileAtomically(target, data, limit);
  if (written) return {};
  switch (written.error().failure) {
    case platform::PrivateWriteFailure::tooLarge:
      return std::unexpected(NetloomCLIFileStoreError::fileTooLarge);
    case platform::PrivateWriteFailure::symbolicLink:
      return std::unexpected(NetloomCLIFileStoreError::unsafeFile);
    // Every other write failure, including ones not listed here, is reported as unavailable.
    default:
      return std::unexpected(NetloomCLIFileStoreError::unavailable);
  }
}

// Ownership, type, link and permission problems all count as unsafe; a missing file and a read
// error are both reported as unavailable.
std::expected<std::vector<std::byte>, NetloomCLIFileStoreError> NetloomCLIFileStore::readSecureFile(
    const std::filesystem::path& file, std::size_t limit) {
  auto data = platform::readPrivateFile(file, limit);
  if (data) return std::move(*data);
  switch (data.error().failure) {
    case platform::FileAccessFailure::tooLarge:
      return std::unexpected(NetloomCLIFileStoreError::fileTooLarge);
    case platform::FileAccessFailure::symbolicLink:
    case platform::FileAccessFailure::notRegularFile:
    case platform::FileAccessFailure::notOwnedByUser:
    case platform::FileAccessFailure::groupOrOtherAccess:
      return std::unexpected(NetloomCLIFileStoreError::unsafeFile);
    case platform::FileAccessFailure::notFound:
    case platform::FileAccessFailure::ioError:
      break;
  }
  return std::unexpected(NetloomCLIFileStoreError::unavailable);
}

std::expected<void, NetloomCLIWriteFailure> NetloomCLIFileStore::writeRequest(
    const NetloomCLIRequest& request) const {
  // Root first, then both subdirectories, stopping at the first failure, so the application's
  // Responses directory exists before any request is written.
  for (const auto& directory : {root_, requestsDirectory(), responsesDirectory()}) {
    if (auto ok = ensureSecureDirectory(directory); !ok) return ok;
  }
  const std::string data = encodeNetloomCLIRequest(request);
  auto target = fileURL(request.requestID, requestsDirectory());
  if (!target) return std::unexpected(target.error());
  // Request files are limited to largestRequestFile, 1,048,576 bytes.
  if (auto ok = writeAtomically(data, *target, largestRequestFile); !ok) {
    return std::unexpected(ok.error());
  }
  return {};
}

std::expected<NetloomCLIResponse, NetloomCLIFileStoreError> NetloomCLIFileStore::readResponse(
    std::string_view requestID) const {
  auto target = fileURL(requestID, responsesDirectory());
  if (!target) return std::unexpected(target.error());
  // Responses may be up to largestResponseFile, 33,554,432 bytes, 32 times the request limit.
  auto data = readSecureFile(*target, largestResponseFile);
  if (!data) return std::unexpected(data.error());
  auto response = decodeNetloomCLIResponse(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  // Exact comparison: an id that differs only in case is another request's answer.
  if (!response || response->schemaVersion != 1 || response->requestID != requestID) {
    return std::unexpected(NetloomCLIFileStoreError::invalidPayload);
  }
  return std::move(*response);
}

void NetloomCLIFileStore::removeStoredFile(std::string_view requestID,
                                           const std::filesystem::path& directory) const {
  auto target = fileURL(requestID, directory);
  // The result of unlink is ignored, and an invalid id removes nothing.
  if (target) ::unlink(target->c_str());
}

void NetloomCLIFileStore::removeRequest(std::string_view requestID) const {
  removeStoredFile(requestID, requestsDirectory());
}

void NetloomCLIFileStore::removeResponse(std::string_view requestID) const {
  removeStoredFile(requestID, responsesDirectory());
}

void NetloomCLIFileStore::removeStaleFiles(NetloomCLIDate now) const {
  // Cutoff is now minus staleAge: with now at 100000 seconds and staleAge 86400, entries older
  // than 13600 are removed.
  const double cutoff = now.secondsSince1970 - staleAge;
  platform::removeEntriesOlderThan(requestsDirectory(), cutoff);
  platform::removeEntriesOlderThan(responsesDirectory(), cutoff);
}

}  // namespace netloom::cli
