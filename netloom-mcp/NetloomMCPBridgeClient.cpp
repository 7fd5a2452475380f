#include "netloom-mcp/NetloomMCPBridgeClient.hpp"

#include <sys/socket.h>

// A peer that closes early must fail the call, not raise SIGPIPE and kill the server.
#define CPPHTTPLIB_SEND_FLAGS MSG_NOSIGNAL
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPHandshake.hpp"
#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

namespace netloom::mcp {

std::string bridgeURL(std::int64_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> interpretBridgeReply(
    int status, std::string_view body) {
  auto json = parseBoundedJson(body);
  if (!json) return std::unexpected(NetloomMCPBridgeClientError::invalidHTTPResponse());
  auto reply = decodeResponse(*json);
  if (!reply) return std::unexpected(NetloomMCPBridgeClientError::invalidHTTPResponse());
  if (status == 200 && reply->success) return reply->data.value_or(NetloomMCPValueMap{});
  return std::unexpected(
      NetloomMCPBridgeClientError::rejected(reply->error.value_or(kRejectedDefaultText)));
}

std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> callBridge(
    std::string_view command, const nlohmann::json* arguments,
    const NetloomMCPBridgeOptions& options) {
  auto handshake = options.handshakePath ? loadHandshake(*options.handshakePath) : loadHandshake();
  if (!handshake) return std::unexpected(handshake.error());
  if (handshake->port < 1 || handshake->port > 65535) {
    return std::unexpected(NetloomMCPBridgeClientError::invalidHandshake(kInvalidPortText));
  }

  NetloomMCPRequest request{std::string(command), std::nullopt};
  if (arguments) {
    NetloomMCPValueMap params;
    if (arguments->is_object()) {
      for (const auto& [key, value] : arguments->items()) params.emplace(key, bridgeValue(value));
    }
    request.params = std::move(params);
  }

  httplib::Request http;
  http.method = "POST";
  http.path = "/mcp";
  http.set_header("Content-Type", "application/json");
  http.set_header("Authorization", "Bearer " + handshake->token);
  // Arguments were parsed as valid UTF-8, so replacement never changes them in practice.
  http.body = encodeRequest(request).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string body;
  bool tooLarge = false;
  http.content_receiver = [&](const char* data, std::size_t length, std::uint64_t,
                              std::uint64_t) {
    if (body.size() + length > kMaxMessageBytes) {
      tooLarge = true;
      return false;
    }
    body.append(data, length);
    return true;
  };

  httplib::Client client("127.0.0.1", static_cast<int>(handshake->port));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(options.timeout - seconds);
  client.set_connection_timeout(seconds.count(), micros.count());
  client.set_read_timeout(seconds.count(), micros.count());
  client.set_write_timeout(seconds.count(), micros.count());
  client.set_follow_location(false);
  client.set_keep_alive(false);

  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(http, response, error)) {
    if (tooLarge) return std::unexpected(NetloomMCPBridgeClientError::invalidHTTPResponse());
    return std::unexpected(NetloomMCPBridgeClientError::appUnavailable());
  }
  return interpretBridgeReply(response.status, body);
}

}  // namespace netloom::mcp
