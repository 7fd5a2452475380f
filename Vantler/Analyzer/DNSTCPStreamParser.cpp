#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"

#include <algorithm>
#include <functional>
#include <span>

#include "Vantler/Analyzer/DNSMessage.hpp"

namespace vantler {

std::size_t DNSTCPStreamParser::StreamKeyHash::operator()(const StreamKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.sourceAddress);
  const auto combine = [&seed](std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  combine(key.sourcePort);
  combine(std::hash<std::string>{}(key.destinationAddress));
  combine(key.destinationPort);
  return seed;
}

std::optional<DNSTCPStreamParser::StreamState> DNSTCPStreamParser::removeDNSStream(
    const StreamKey& key) {
  auto node = streams.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void DNSTCPStreamParser::storeDNSStreamState(const StreamKey& key,
                                             std::optional<StreamState> state) {
  if (state)
    streams.insert_or_assign(key, std::move(*state));
  else
    streams.erase(key);
}

std::optional<DNSTCPStreamParser::StreamKey> DNSTCPStreamParser::firstDNSStreamEntry() const {
  if (streams.empty()) return std::nullopt;
  return streams.begin()->first;
}

std::vector<DNSResolutionObservation> DNSTCPStreamParser::ingestDNSTCPSegment(
    const AnalyzedPacket& packet, Date time) {
  if (!packet.dnsTCPStreamSegment || !packet.sourceAddress || !packet.sourcePort ||
      !packet.destinationAddress || !packet.destinationPort)
    return {};
  const DNSTCPStreamSegment& segment = *packet.dnsTCPStreamSegment;
  const StreamKey key{*packet.sourceAddress, *packet.sourcePort, *packet.destinationAddress,
                      *packet.destinationPort};
  if (segment.resetsStream) {
    removeDNSStream(key);
    return {};
  }
  if (segment.payload.empty()) {
    if (segment.endsStream) removeDNSStream(key);
    return {};
  }

  auto existing = removeDNSStream(key);
  if (existing && time.secondsSince1970 - existing->lastObservedAt.secondsSince1970 > idleTimeout)
    existing.reset();
  if (!existing && static_cast<std::int64_t>(streams.size()) >= maximumStreamCount) {
    if (auto first = firstDNSStreamEntry()) removeDNSStream(*first);
  }
  StreamState state = existing ? std::move(*existing)
                               : StreamState{segment.payloadSequenceNumber, {}, time};

  const auto delta =
      static_cast<std::int32_t>(segment.payloadSequenceNumber - state.nextSequenceNumber);
  std::span<const std::uint8_t> taken(segment.payload);
  if (delta > 0) {
    state.bufferedBytes.clear();
    state.nextSequenceNumber = segment.payloadSequenceNumber;
  } else if (delta < 0) {
    const std::size_t overlap = std::min<std::size_t>(
        static_cast<std::size_t>(-static_cast<std::int64_t>(delta)), taken.size());
    taken = taken.subspan(overlap);
  }
  if (taken.size() > maximumSegmentBytes) return {};

  state.bufferedBytes.insert(state.bufferedBytes.end(), taken.begin(), taken.end());
  state.nextSequenceNumber += static_cast<std::uint32_t>(taken.size());
  state.lastObservedAt = time;
  auto observations = extractDNSMessagesFromTCPBuffer(state.bufferedBytes);
  if (state.bufferedBytes.size() > maximumBufferedBytes) state.bufferedBytes.clear();
  if (!segment.endsStream) storeDNSStreamState(key, std::move(state));
  return observations;
}

std::vector<DNSResolutionObservation> extractDNSMessagesFromTCPBuffer(
    std::vector<std::uint8_t>& buffer) {
  using Parser = DNSTCPStreamParser;
  std::size_t position = 0;
  std::size_t frames = 0;
  std::vector<DNSResolutionObservation> observations;
  while (frames < Parser::maximumFramesPerExtraction && buffer.size() - position >= 2) {
    const std::size_t length = (std::size_t{buffer[position]} << 8) | buffer[position + 1];
    if (length == 0) {
      position += 2;
      ++frames;
      continue;
    }
    if (buffer.size() - position - 2 < length) break;
    const std::span<const std::uint8_t> message(buffer.data() + position + 2, length);
    for (auto& observation : parseDNSResponse(message)) {
      if (observations.size() >= Parser::maximumObservationsPerExtraction) break;
      if (std::find(observations.begin(), observations.end(), observation) == observations.end())
        observations.push_back(std::move(observation));
    }
    position += 2 + length;
    ++frames;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(position));
  if (frames >= Parser::maximumFramesPerExtraction ||
      observations.size() >= Parser::maximumObservationsPerExtraction)
    buffer.clear();
  return observations;
}

}  // namespace vantler
