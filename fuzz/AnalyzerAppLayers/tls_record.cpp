// The first TLS record of a segment payload; the first byte picks the payload's packet offset.
#include <cstddef>
#include <cstdint>
#include <span>

#include "OutputBound.hpp"
#include "Vantler/Analyzer/TLSLayer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t base = data[0] % 64 < size - 1 ? data[0] % 64 : 0;
  const auto packet = std::span(data + 1, size - 1);
  const vantler::PacketBuildContext context(packet);
  const auto payload = packet.subspan(base);
  const auto at = static_cast<std::int64_t>(base);
  auto tls = vantler::analyzeTLSRecord(context, payload, at);
  if (tls) {
    fuzzbound::require(fuzzbound::textSize(*tls->node) + tls->serverName.value_or("").size(), size, 96);
  }
  // The summary-only path accepts the same records with the same texts, and makes no node.
  const auto summary =
      vantler::analyzeTLSRecord(vantler::PacketBuildContext(packet, false), payload, at);
  fuzzbound::require(summary.has_value() == tls.has_value() &&
                     (!summary || (!summary->node && summary->infoText == tls->infoText &&
                                   summary->protocolText == tls->protocolText &&
                                   summary->serverName == tls->serverName)));
  return 0;
}
