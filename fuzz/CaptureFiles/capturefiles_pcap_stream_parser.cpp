// The pcap byte-stream parser on arbitrary bytes, fed in chunks whose sizes come from the input:
// the packets and the failure must not depend on the chunking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "Vantler/CaptureFiles/PcapByteStreamSource.hpp"

namespace {

struct Run {
  std::vector<vantler::LibpcapPacketReadResult::Packet> packets;
  std::string failure;
};

bool samePackets(const Run& a, const Run& b) {
  if (a.packets.size() != b.packets.size() || a.failure != b.failure) return false;
  for (std::size_t i = 0; i < a.packets.size(); ++i) {
    const auto& x = a.packets[i];
    const auto& y = b.packets[i];
    if (x.bytes != y.bytes || x.header.caplen != y.header.caplen || x.header.len != y.header.len ||
        x.header.ts.tv_sec != y.header.ts.tv_sec || x.header.ts.tv_usec != y.header.ts.tv_usec) {
      return false;
    }
  }
  return true;
}

// Feeds `stream` in chunks of 1 + (step byte) bytes, taking every packet after each chunk.
Run feed(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> steps) {
  vantler::PcapStreamParser parser;
  Run run;
  std::size_t at = 0;
  std::size_t step = 0;
  while (at < stream.size() && run.failure.empty()) {
    std::size_t n = stream.size() - at;
    if (!steps.empty()) n = std::min<std::size_t>(n, 1 + steps[step++ % steps.size()] * 97u);
    parser.append(stream.subspan(at, n));
    at += n;
    for (;;) {
      auto next = parser.nextPacket();
      if (!next) {
        run.failure = next.error().localizedDescription;
        break;
      }
      if (!*next) break;
      if ((*next)->bytes.size() != (*next)->header.caplen) std::abort();
      run.packets.push_back(std::move(**next));
    }
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte says how many of the following bytes choose chunk sizes.
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t stepCount = input.empty() ? 0 : std::min<std::size_t>(input[0] % 16, size - 1);
  const auto steps = input.subspan(input.empty() ? 0 : 1, stepCount);
  const auto stream = input.subspan(input.empty() ? 0 : 1 + stepCount);
  if (!samePackets(feed(stream, {}), feed(stream, steps))) std::abort();
  return 0;
}
