// A bridge reply body (first byte picks the status) and a handshake file's bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPBridgeClient.hpp"
#include "netloom-mcp/NetloomMCPHandshake.hpp"
#include "netloom-mcp/NetloomMCPToolHandlers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netloom::mcp;
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 201, 401, 500};
  const int status = kStatuses[data[0] % 4];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto reply = interpretBridgeReply(status, body)) {
    (void)makeToolResult(*reply);
  }
  (void)decodeHandshake(body);
  return 0;
}
