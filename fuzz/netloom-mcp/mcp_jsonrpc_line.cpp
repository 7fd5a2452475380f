// Standard input through the line framing (with a small line limit, so that over-long lines
// are common), the incoming rewrite and the JSON-RPC server, with a bridge stand-in that echoes
// the call, so tools/call rendering runs too.
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPCompatibilityTransport.hpp"
#include "netloom-mcp/NetloomMCPJsonLimits.hpp"
#include "netloom-mcp/NetloomMCPStartup.hpp"

namespace {

constexpr std::size_t kSmallLineLimit = 256;

void checkReply(const std::string& reply) {
  const auto json = nlohmann::json::parse(reply, nullptr, false);
  if (json.is_discarded()) std::abort();
  if (json.is_array() && json.size() > netloom::mcp::kMaxBatchEntries) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netloom::mcp;
  static const auto server = [] {
    auto made = makeServer(std::nullopt);
    registerHandlers(*made, [](std::string_view command, const nlohmann::json* arguments)
                                -> std::expected<NetloomMCPValueMap, NetloomMCPBridgeClientError> {
      NetloomMCPValueMap data{{"command", NetloomMCPValue(std::string(command))}};
      if (arguments) data.emplace("params", bridgeValue(*arguments));
      return data;
    });
    return made;
  }();
  static const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  // The input as one line, as the server would get it when the line limit allows.
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto rewritten = rewriteIncomingMessage(line);
  if (auto reply = server->handleMessage(rewritten ? std::string_view(*rewritten) : line)) {
    checkReply(*reply);
  }

  // The input as a stream of lines.
  const int input = ::memfd_create("mcp-input", MFD_CLOEXEC);
  if (input < 0 || ::write(input, data, size) != static_cast<ssize_t>(size) ||
      ::lseek(input, 0, SEEK_SET) != 0) {
    std::abort();
  }
  NetloomMCPStdioTransport transport(input, discard, kSmallLineLimit);
  std::size_t messages = 0;
  for (;;) {
    auto incoming = transport.receive();
    if (!incoming || !*incoming) break;
    // Every message is one line of the input: never more of them than lines.
    if (++messages > size + 1) std::abort();
    if ((*incoming)->oversized) continue;
    if ((*incoming)->bytes.size() > kSmallLineLimit) std::abort();
    if (auto reply = server->handleMessage((*incoming)->bytes)) checkReply(*reply);
  }
  ::close(input);
  return 0;
}
