/*
 * Finds, reads and decodes the handshake file that tells the server which local port and bearer
 * token reach the application's bridge. loadHandshake ties the steps together in order. The path
 * comes from handshakeFileURL, and readHandshakeFile reads the file through the platform's
 * private-file check with a byte cap. decodeHandshake then turns the JSON into a port and token,
 * and the port-range and token-length checks come last. Metadata refusals become an
 * invalid-handshake error, while a missing file, an I/O error or bad content all read as the
 * application being unavailable.
 */
#include "netloom-mcp/NetloomMCPHandshake.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/FileAccess.hpp"

namespace netloom::mcp {

namespace {

std::filesystem::path homeDirectory() {
  // HOME wins when it is set and not empty. Only otherwise is the password database consulted, and
  // "/" is the last resort, so the result is never empty.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The fixed buffer holds the passwd strings. If getpwuid_r fails for any reason, including lack
  // of room, the code falls through to "/".
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

std::filesystem::path handshakeFileURL() {
  if (const char* override = std::getenv("NETLOOM_MCP_HANDSHAKE_FILE");
      override && *override) {
    return override;
  }
  return homeDirectory() / ".local/share/Netloom/mcp-handshake.json";
}

std::expected<std::vector<std::byte>, NetloomMCPHandshakeFileError> readHandshakeFile(
    const std::filesystem::path& path) {
  using platform::FileAccessFailure;
  auto bytes = platform::readPrivateFile(path, kMaxHandshakeBytes);
  if (bytes) return std::move(*bytes);
  // A missing or unreadable file maps to unavailable. Every other failure, including a file larger
  // than kMaxHandshakeBytes, leaves the switch and becomes unsafeMetadata.
  switch (bytes.error().failure) {
    case FileAccessFailure::notFound:
    case FileAccessFailure::ioError: return std::unexpected(NetloomMCPHandshakeFileError::unavailable);
    case FileAccessFailure::symbolicLink:
    case FileAccessFailure::notRegularFile:
    case FileAccessFailure::notOwnedByUser:
    case FileAccessFailure::groupOrOtherAccess:
    case FileAccessFailure::tooLarge: break;
  }
  return std::unexpected(NetloomMCPHandshakeFileError::unsafeMetadata);
}

std::expected<NetloomMCPHandshake, std::string> decodeHandshake(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return std::unexpected(std::string("not a JSON object"));
  }
  auto port = json.find("port");
  auto token = json.find("token");
  if (port == json.end() || token == json.end()) {
    return std::unexpected(std::string("missing key"));
  }
  NetloomMCPHandshake handshake;
  // nlohmann stores a JSON integer as either signed or unsigned. Unsigned values above INT64_MAX
  // are refused rather than wrapped, and a float such as 8080.0 falls through to the error.
  if (port->is_number_integer() && !port->is_number_unsigned()) {
    handshake.port = port->get<std::int64_t>();
  } else if (port->is_number_unsigned() &&
             port->get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    handshake.port = static_cast<std::int64_t>(port->get<std::uint64_t>());
  } else {
    return std::unexpected(std::string("port is not a 64-bit integer"));
  }
  if (!token->is_string()) return std::unexpected(std::string("token is not a string"));
  handshake.token = token->get<std::string>();
  return handshake;
}

std::string encodeHandshake(const NetloomMCPHandshake& handshake) {
  return nlohmann::json{{"port", handshake.port}, {"token", handshake.token}}.dump();
}

std::expected<NetloomMCPHandshake, NetloomMCPBridgeClientError> loadHandshake(
    const std::filesystem::path& path) {
  auto bytes = readHandshakeFile(path);
  if (!bytes) {
    if (bytes.error() == NetloomMCPHandshakeFileError::unsafeMetadata) {
      return std::unexpected(NetloomMCPBridgeClientError::invalidHandshake(kUnsafeHandshakeText));
    }
    return std::unexpected(NetloomMCPBridgeClientError::appUnavailable());
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto handshake = decodeHandshake(text);
  // A port of 0 or 70000, or a token of 31 bytes, is reported as the app being unavailable, the
  // same as an absent file.
  if (!handshake || handshake->port < 1 || handshake->port > 65535 ||
      handshake->token.size() < kMinTokenBytes) {
    return std::unexpected(NetloomMCPBridgeClientError::appUnavailable());
  }
  return std::move(*handshake);
}

std::expected<NetloomMCPHandshake, NetloomMCPBridgeClientError> loadHandshake() {
  return loadHandshake(handshakeFileURL());
}

}  // namespace netloom::mcp
