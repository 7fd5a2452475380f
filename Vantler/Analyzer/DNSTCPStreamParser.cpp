/*
 * Reassembles DNS over TCP for each direction of a connection and turns complete length-prefixed
 * frames into observations. ingestDNSTCPSegment keys each segment by its address and port pair and
 * takes that stream's state out of the map. It trims or resynchronizes by sequence number, then
 * either reads frames straight from the segment or appends the segment to the held bytes and
 * extracts from them. The state goes back into the map unless the segment ends the stream.
 * readDNSTCPFrames does the frame walk for both paths, and extractDNSMessagesFromTCPBuffer is its
 * buffer form, which erases what was consumed.
 */
#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"

#include <algorithm>
#include <functional>
#include <span>

#include "Vantler/Analyzer/DNSMessage.hpp"

namespace vantler {

// Folds the hashes of all four key fields into one seed, so both directions of a connection get
// separate entries.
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
  // An absent state erases the stream instead of storing it.
  if (state)
    streams.insert_or_assign(key, std::move(*state));
  else
    streams.erase(key);
}

std::optional<DNSTCPStreamParser::StreamKey> DNSTCPStreamParser::firstDNSStreamEntry() const {
  if (streams.empty()) return std::nullopt;
  // The eviction candidate is simply the first in the map's iteration order, which does not follow
  // age.
  return streams.begin()->first;
}

std::vector<DNSResolutionObservation> DNSTCPStreamParser::ingestDNSTCPSegment(
    const AnalyzedPacket& packet, Date time) {
  // Segments missing any address or port are ignored.
  if (!packet.dnsTCPStreamSegment || !packet.sourceAddress || !packet.sourcePort ||
      !packet.destinationAddress || !packet.destinationPort)
    return {};
  const DNSTCPStreamSegment& segment = *packet.dnsTCPStreamSegment;
  const StreamKey key{*packet.sourceAddress, *packet.sourcePort, *packet.destinationAddress,
                      *packet.destinationPort};
  // A reset drops the stream's state and reports nothing.
  if (segment.resetsStream) {
    removeDNSStream(key);
    return {};
  }
  if (segment.payload.empty()) {
    // A payload-less segment changes nothing unless it ends the stream. It does not refresh
    // lastObservedAt.
    if (segment.endsStream) removeDNSStream(key);
    return {};
  }

  // The stream's node is taken out and put back as it is, so the table's order stays what a
  // fresh insertion gives while its key and buffer are not copied.
  auto node = streams.extract(key);
  // A stream idle for longer than idleTimeout seconds (120 by default) is discarded, together with
  // any partial frame, and started over.
  if (!node.empty() &&
      time.secondsSince1970 - node.mapped().lastObservedAt.secondsSince1970 > idleTimeout)
    node = {};
  std::optional<StreamState> fresh;
  if (node.empty()) {
    // This key is already out of the map, so at capacity one other stream is evicted to make room
    // for it.
    if (static_cast<std::int64_t>(streams.size()) >= maximumStreamCount) {
      if (auto first = firstDNSStreamEntry()) removeDNSStream(*first);
    }
    // A fresh stream starts at this segment's sequence number, so the delta below is zero.
    fresh = StreamState{segment.payloadSequenceNumber, {}, time};
  }
  StreamState& state = fresh ? *fresh : node.mapped();

  // The signed 32-bit difference survives sequence wrap. Example: next 1000 and a segment at 990
  // with 30 bytes give delta −10, so 10 bytes already seen are cut and 20 are kept.
  const auto delta =
      static_cast<std::int32_t>(segment.payloadSequenceNumber - state.nextSequenceNumber);
  std::span<const std::uint8_t> taken(segment.payload);
  if (delta > 0) {
    // After a gap the held partial frame can never complete, so it is dropped and reading resumes
    // at this segment.
    state.bufferedBytes.clear();
    state.nextSequenceNumber = segment.payloadSequenceNumber;
  } else if (delta < 0) {
    const std::size_t overlap = std::min<std::size_t>(
        static_cast<std::size_t>(-static_cast<std::int64_t>(delta)), taken.size());
    taken = taken.subspan(overlap);
  }
  // The node was taken out and is not put back here, so the stream's state is dropped with the
  // segment.
  if (taken.size() > maximumSegmentBytes) return {};

  state.nextSequenceNumber += static_cast<std::uint32_t>(taken.size());
  state.lastObservedAt = time;
  std::vector<DNSResolutionObservation> observations;
  if (state.bufferedBytes.empty()) {
    // Nothing held back: frames are read from the segment itself and only a partial one is kept.
    auto frames = readDNSTCPFrames(taken);
    // When a limit is reached the rest is not kept, as the buffer form also clears everything.
    if (!frames.limitReached)
      state.bufferedBytes.assign(taken.begin() + static_cast<std::ptrdiff_t>(frames.consumedBytes),
                                 taken.end());
    observations = std::move(frames.observations);
  } else {
    state.bufferedBytes.insert(state.bufferedBytes.end(), taken.begin(), taken.end());
    observations = extractDNSMessagesFromTCPBuffer(state.bufferedBytes);
  }
  // Held bytes beyond 65537 are dropped entirely.
  if (state.bufferedBytes.size() > maximumBufferedBytes) state.bufferedBytes.clear();
  // A segment that ends the stream leaves its state out of the map.
  if (!segment.endsStream) {
    if (fresh)
      storeDNSStreamState(key, std::move(fresh));
    else
      streams.insert(std::move(node));
  }
  return observations;
}

namespace {

// Parsed names and addresses are ASCII, where equal bytes and equal texts are the same thing;
// the cheap TTL goes first.
bool sameObservation(const DNSResolutionObservation& a, const DNSResolutionObservation& b) {
  return a.timeToLive == b.timeToLive && a.ipAddress == b.ipAddress && a.domainName == b.domainName;
}

}  // namespace

DNSTCPFrames readDNSTCPFrames(std::span<const std::uint8_t> bytes) {
  using Parser = DNSTCPStreamParser;
  DNSTCPFrames result;
  auto& observations = result.observations;
  std::size_t position = 0;
  std::size_t frames = 0;
  // The walk stops after 32 frames, or when fewer than two length bytes remain.
  while (frames < Parser::maximumFramesPerExtraction && bytes.size() - position >= 2) {
    const std::size_t length = (std::size_t{bytes[position]} << 8) | bytes[position + 1];
    // A zero-length frame counts toward the frame limit but is not parsed.
    if (length == 0) {
      position += 2;
      ++frames;
      continue;
    }
    // An incomplete frame stops the walk, and its bytes are left for a later segment.
    if (bytes.size() - position - 2 < length) break;
    for (auto& observation : parseDNSResponse(bytes.subspan(position + 2, length))) {
      // At 64 observations further ones are dropped, though later frames are still walked.
      if (observations.size() >= Parser::maximumObservationsPerExtraction) break;
      // Identical observations from different frames are kept only once.
      if (std::none_of(observations.begin(), observations.end(),
                       [&](const auto& kept) { return sameObservation(kept, observation); }))
        observations.push_back(std::move(observation));
    }
    position += 2 + length;
    ++frames;
  }
  result.consumedBytes = position;
  result.limitReached = frames >= Parser::maximumFramesPerExtraction ||
                        observations.size() >= Parser::maximumObservationsPerExtraction;
  return result;
}

std::vector<DNSResolutionObservation> extractDNSMessagesFromTCPBuffer(
    std::vector<std::uint8_t>& buffer) {
  auto frames = readDNSTCPFrames(buffer);
  // After a limit the whole buffer is dropped instead of keeping bytes that follow the consumed
  // frames.
  if (frames.limitReached)
    buffer.clear();
  else
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frames.consumedBytes));
  return std::move(frames.observations);
}

}  // namespace vantler
