#pragma once

// The application's handshake file: where its bridge listens and the bearer token. Read afresh
// for every bridge call and trusted only when no other user could have planted it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "netloom-mcp/NetloomMCPBridgeClientError.hpp"

namespace netloom::mcp {

inline constexpr std::size_t kMaxHandshakeBytes = 4096;
inline constexpr std::size_t kMinTokenBytes = 32;

struct NetloomMCPHandshake {
  std::int64_t port = 0;
  std::string token;
  bool operator==(const NetloomMCPHandshake&) const = default;
};

enum class NetloomMCPHandshakeFileError { unavailable, unsafeMetadata };

// NETLOOM_MCP_HANDSHAKE_FILE when set and not empty, else the per-user default location.
std::filesystem::path handshakeFileURL();

std::expected<std::vector<std::byte>, NetloomMCPHandshakeFileError> readHandshakeFile(
    const std::filesystem::path& path);

// Decodes the JSON form: "port" a JSON integer, "token" a string; other keys ignored.
// Ranges are not checked here.
std::expected<NetloomMCPHandshake, std::string> decodeHandshake(std::string_view text);
// The form in which the application writes the file (the server only reads it).
std::string encodeHandshake(const NetloomMCPHandshake& handshake);

std::expected<NetloomMCPHandshake, NetloomMCPBridgeClientError> loadHandshake(
    const std::filesystem::path& path);
std::expected<NetloomMCPHandshake, NetloomMCPBridgeClientError> loadHandshake();

}  // namespace netloom::mcp
