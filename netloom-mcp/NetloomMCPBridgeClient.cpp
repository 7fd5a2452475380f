/*
 * Turns one tool call into a POST to the application's /mcp path, and its reply into a value map
 * or an error. callBridge loads the handshake, from the given path or the default one, and checks
 * its port. It then builds a request whose params come from the argument object and sends it with
 * the handshake token as a bearer credential. The status and body go to interpretBridgeReply,
 * which parses the body within kBridgeReplyBudget, decodes it, and returns data only for status
 * 200 with success set.
 */
#include "netloom-mcp/NetloomMCPBridgeClient.hpp"

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPBridgeHTTP.hpp"
#include "netloom-mcp/NetloomMCPHandshake.hpp"
#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

namespace netloom::mcp {

std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> interpretBridgeReply(
    int status, std::string_view body) {
  // A body that is not JSON within the budget, and one that parses but does not decode as a reply,
  // both become invalidHTTPResponse.
  auto json = parseBoundedJson(body, kBridgeReplyBudget);
  if (!json) return std::unexpected(NetloomMCPBridgeClientError::invalidHTTPResponse());
  auto reply = decodeResponse(*json);
  if (!reply) return std::unexpected(NetloomMCPBridgeClientError::invalidHTTPResponse());
  // A 200 reply without data yields an empty map. Any other status, or success false, becomes
  // rejected with the reply's error text, or with kRejectedDefaultText when it has none, so a
  // non-200 reply that claims success is still rejected.
  if (status == 200 && reply->success) return reply->data.value_or(NetloomMCPValueMap{});
  return std::unexpected(
      NetloomMCPBridgeClientError::rejected(reply->error.value_or(kRejectedDefaultText)));
}

std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> callBridge(
    std::string_view command, const nlohmann::json* arguments,
    const NetloomMCPBridgeOptions& options) {
  auto handshake = options.handshakePath ? loadHandshake(*options.handshakePath) : loadHandshake();
  if (!handshake) return std::unexpected(handshake.error());
  // postOnLoopback narrows the port to 16 bits, so a value such as 70000 would otherwise wrap to
  // 4464 and reach another port.
  if (handshake->port < 1 || handshake->port > 65535) {
    return std::unexpected(NetloomMCPBridgeClientError::invalidHandshake(kInvalidPortText));
  }

  NetloomMCPRequest request{std::string(command), std::nullopt};
  // Null arguments leave params absent. Arguments that are present but not an object still set
  // params, to an empty map.
  if (arguments) {
    NetloomMCPValueMap params;
    if (arguments->is_object()) {
      for (const auto& [key, value] : arguments->items()) params.emplace(key, bridgeValue(value));
    }
    request.params = std::move(params);
  }

  // Arguments were parsed as valid UTF-8, so replacement never changes them in practice.
  const std::string body =
      encodeRequest(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string headers = "Authorization: Bearer " + handshake->token +
                              "\r\nContent-Type: application/json\r\n";
  auto answer = postOnLoopback(static_cast<int>(handshake->port), "/mcp", headers, body,
                               options.timeout);
  // The two HTTP failures map apart: an answer that cannot be parsed or exceeds its bounds is
  // invalidHTTPResponse, and any failure to connect, send or read is appUnavailable, whose text
  // asks the user to open the application and enable MCP.
  if (!answer) {
    if (answer.error() == NetloomMCPHTTPFailure::invalidAnswer) {
      return std::unexpected(NetloomMCPBridgeClientError::invalidHTTPResponse());
    }
    return std::unexpected(NetloomMCPBridgeClientError::appUnavailable());
  }
  return interpretBridgeReply(answer->status, answer->body);
}

}  // namespace netloom::mcp
