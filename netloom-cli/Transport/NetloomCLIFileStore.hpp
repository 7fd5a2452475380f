#pragma once

// The file-system mailbox between netloom-cli and the application:
// <root>/Requests/<id>.json written here, <root>/Responses/<id>.json written by the application.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "netloom-cli/Transport/NetloomCLIMessages.hpp"

namespace netloom::cli {

enum class NetloomCLIFileStoreError {
  invalidIdentifier,
  unavailable,
  unsafeFile,
  fileTooLarge,
  invalidPayload,
};

std::string_view describe(NetloomCLIFileStoreError error);

// A store directory that could not be created; carries the system's reason.
struct NetloomCLIDirectoryCreationError {
  std::string description;
};

using NetloomCLIWriteFailure = std::variant<NetloomCLIFileStoreError, NetloomCLIDirectoryCreationError>;

std::string describe(const NetloomCLIWriteFailure& failure);

class NetloomCLIFileStore {
 public:
  static constexpr std::size_t largestRequestFile = 1'048'576;
  static constexpr std::size_t largestResponseFile = 33'554'432;
  static constexpr double staleAge = 86'400;

  // Without a root, <Application Support>/Netloom/CLI. Creates nothing.
  explicit NetloomCLIFileStore(std::optional<std::filesystem::path> root = std::nullopt);

  const std::filesystem::path& rootURL() const { return root_; }
  std::filesystem::path requestsDirectory() const { return root_ / "Requests"; }
  std::filesystem::path responsesDirectory() const { return root_ / "Responses"; }

  std::expected<void, NetloomCLIWriteFailure> writeRequest(const NetloomCLIRequest& request) const;
  std::expected<NetloomCLIResponse, NetloomCLIFileStoreError> readResponse(std::string_view requestID) const;

  // Never fail: a bad id, a missing file or a failed removal is ignored.
  void removeRequest(std::string_view requestID) const;
  void removeResponse(std::string_view requestID) const;
  void removeStaleFiles(NetloomCLIDate now) const;

  // <directory>/<lower-cased id>.json for a canonical UUID id.
  static std::expected<std::filesystem::path, NetloomCLIFileStoreError> fileURL(
      std::string_view requestID, const std::filesystem::path& directory);

  static std::expected<void, NetloomCLIWriteFailure> ensureSecureDirectory(
      const std::filesystem::path& directory);
  static std::expected<void, NetloomCLIFileStoreError> writeAtomically(
      std::string_view data, const std::filesystem::path& target, std::size_t limit);
  static std::expected<std::vector<std::byte>, NetloomCLIFileStoreError> readSecureFile(
      const std::filesystem::path& file, std::size_t limit);

  static std::filesystem::path defaultRootURL();

 private:
  void removeStoredFile(std::string_view requestID, const std::filesystem::path& directory) const;

  std::filesystem::path root_;
};

}  // namespace netloom::cli
