// The DNS layer's display over a packet whose message starts at a fuzzed offset.
#include <cstddef>
#include <cstdint>
#include <span>

#include "OutputBound.hpp"
#include "Vantler/Analyzer/DNSLayer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::int64_t start = data[0] % 16;  // a few bytes of "headers" before the message
  const auto packet = std::span(data + 1, size - 1);
  const vantler::PacketBuildContext context(packet);
  const auto length = static_cast<std::int64_t>(packet.size()) - start;
  auto dns = vantler::analyzeDNSMessage(context, start, length);
  if (dns) fuzzbound::require(fuzzbound::textSize(*dns->node), size, 96);
  // The summary-only path accepts the same messages with the same text, and makes no node.
  const auto summary =
      vantler::analyzeDNSMessage(vantler::PacketBuildContext(packet, false), start, length);
  fuzzbound::require(summary.has_value() == dns.has_value() &&
                     (!summary || (!summary->node && summary->infoText == dns->infoText)));
  return 0;
}
