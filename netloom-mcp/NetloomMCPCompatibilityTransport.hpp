#pragma once

// Stands between the server and the stdio transport. Incoming initialize requests lose the
// "experimental" client capabilities whose values are not strings; everything else, and every
// outgoing message, passes unchanged.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "netloom-mcp/NetloomMCPTransport.hpp"

namespace netloom::mcp {

class NetloomMCPCompatibilityTransport final : public NetloomMCPTransport {
 public:
  explicit NetloomMCPCompatibilityTransport(std::unique_ptr<NetloomMCPTransport> transport);
  std::expected<void, std::string> connect() override;
  void disconnect() override;
  std::expected<void, std::string> send(std::string_view message) override;
  std::expected<std::optional<NetloomMCPIncomingMessage>, std::string> receive() override;

 private:
  std::unique_ptr<NetloomMCPTransport> transport_;
};

// The rewritten message, or none when the bytes pass unchanged.
std::optional<std::string> rewriteIncomingMessage(std::string_view message);
// The rewritten request, or none when `object` is not an initialize request to rewrite.
std::optional<nlohmann::json> rewriteInitializeRequest(const nlohmann::json& object);

}  // namespace netloom::mcp
