// A bridge reply (first byte picks the status and a piece size): as a body alone, as a
// handshake file, and as a whole HTTP answer with its header section, read in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPBridgeClient.hpp"
#include "netloom-mcp/NetloomMCPBridgeHTTP.hpp"
#include "netloom-mcp/NetloomMCPHandshake.hpp"
#include "netloom-mcp/NetloomMCPJsonLimits.hpp"
#include "netloom-mcp/NetloomMCPToolHandlers.hpp"

namespace {

using netloom::mcp::NetloomMCPHTTPReplyReader;

NetloomMCPHTTPReplyReader::State readAnswer(NetloomMCPHTTPReplyReader& reader,
                                            std::string_view bytes, std::size_t piece) {
  auto state = NetloomMCPHTTPReplyReader::State::needMore;
  for (std::size_t at = 0; at < bytes.size() && state == NetloomMCPHTTPReplyReader::State::needMore;
       at += piece) {
    state = reader.feed(bytes.substr(at, piece));
  }
  if (state == NetloomMCPHTTPReplyReader::State::needMore) state = reader.finish();
  return state;
}

}  // namespace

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

  // Where the bytes are cut must not change what is read.
  NetloomMCPHTTPReplyReader whole;
  NetloomMCPHTTPReplyReader pieces;
  const auto state = readAnswer(whole, body, body.size() + 1);
  if (readAnswer(pieces, body, 1 + data[0] / 4 % 64) != state) std::abort();
  if (state == NetloomMCPHTTPReplyReader::State::complete) {
    if (pieces.status() != whole.status() || pieces.body() != whole.body()) std::abort();
    if (whole.body().size() > kMaxMessageBytes) std::abort();
    if (auto reply = interpretBridgeReply(whole.status(), whole.body())) {
      (void)makeToolResult(*reply);
    }
  }
  return 0;
}
