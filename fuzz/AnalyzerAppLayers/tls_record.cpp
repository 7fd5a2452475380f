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
  if (auto tls = vantler::analyzeTLSRecord(context, packet.subspan(base), static_cast<std::int64_t>(base))) {
    fuzzbound::require(fuzzbound::textSize(tls->node) + tls->serverName.value_or("").size(), size, 96);
  }
  return 0;
}
