// A sequence of DNS-over-TCP segments through one parser. Each segment is encoded as a control
// byte (bit 0 SYN/RST, bit 1 FIN, bits 2-4 stream, bit 5 time jump of 200 s), a 16-bit
// sequence step, a 16-bit length and the payload bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "OutputBound.hpp"
#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantler::DNSTCPStreamParser parser;
  parser.maximumStreamCount = 4;  // small, so that eviction is reached
  std::size_t position = 0;
  std::uint32_t sequence[8] = {};
  double time = 0;
  std::size_t produced = 0;
  while (size - position >= 5) {
    const std::uint8_t control = data[position];
    const std::uint16_t step = static_cast<std::uint16_t>(data[position + 1] << 8 | data[position + 2]);
    std::size_t length = static_cast<std::size_t>(data[position + 3] << 8 | data[position + 4]);
    position += 5;
    length = std::min(length, size - position);
    const unsigned stream = (control >> 2) & 7;
    sequence[stream] += step;
    if (control & 0x20) time += 200;
    vantler::AnalyzedPacket packet;
    packet.sourceAddress = "192.0.2.53";
    packet.sourcePort = 53;
    packet.destinationAddress = "198.51.100." + std::to_string(stream);
    packet.destinationPort = static_cast<std::uint16_t>(40000 + stream);
    packet.dnsTCPStreamSegment = vantler::DNSTCPStreamSegment{
        sequence[stream], std::vector<std::uint8_t>(data + position, data + position + length),
        (control & 1) != 0, (control & 2) != 0};
    position += length;
    const auto observations = parser.ingestDNSTCPSegment(packet, vantler::Date{time});
    if (observations.size() > vantler::DNSTCPStreamParser::maximumObservationsPerExtraction) std::abort();
    for (const auto& o : observations) produced += o.domainName.size() + o.ipAddress.size();
    if (static_cast<std::int64_t>(parser.streams.size()) > parser.maximumStreamCount) std::abort();
    for (const auto& [key, state] : parser.streams)
      if (state.bufferedBytes.size() > vantler::DNSTCPStreamParser::maximumBufferedBytes) std::abort();
  }
  fuzzbound::require(produced, size, 16);
  return 0;
}
