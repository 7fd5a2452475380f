#pragma once

// DNS over TCP: messages may span segments and one segment may carry several, each behind a
// 2-byte length. One parser per capture keeps a buffer per direction of each connection, cuts
// out complete messages and reads them with the strict DNS parser. Every call is bounded (32
// frames, 64 observations, 65537 buffered bytes), so one segment never triggers unbounded work.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/Support/Date.hpp"

namespace vantler {

struct DNSTCPStreamParser {
  struct StreamKey {
    std::string sourceAddress;
    std::uint16_t sourcePort;
    std::string destinationAddress;
    std::uint16_t destinationPort;

    bool operator==(const StreamKey&) const = default;
  };
  struct StreamKeyHash {
    std::size_t operator()(const StreamKey& key) const noexcept;
  };
  struct StreamState {
    std::uint32_t nextSequenceNumber;
    std::vector<std::uint8_t> bufferedBytes;
    Date lastObservedAt;
  };

  static constexpr std::size_t maximumSegmentBytes = 65537;
  static constexpr std::size_t maximumBufferedBytes = 65537;
  static constexpr std::size_t maximumFramesPerExtraction = 32;
  static constexpr std::size_t maximumObservationsPerExtraction = 64;

  std::int64_t maximumStreamCount = 256;
  double idleTimeout = 120;
  std::unordered_map<StreamKey, StreamState, StreamKeyHash> streams;

  // Feeds one analyzed packet with its capture time; the observations its segment completes.
  std::vector<DNSResolutionObservation> ingestDNSTCPSegment(const AnalyzedPacket& packet,
                                                            Date time);

  std::optional<StreamState> removeDNSStream(const StreamKey& key);
  void storeDNSStreamState(const StreamKey& key, std::optional<StreamState> state);
  std::optional<StreamKey> firstDNSStreamEntry() const;
};

// Consumes complete length-prefixed frames from the front of `buffer`.
std::vector<DNSResolutionObservation> extractDNSMessagesFromTCPBuffer(
    std::vector<std::uint8_t>& buffer);

// The same reading over bytes the caller keeps: what the buffer form returns, how many bytes
// of complete frames lie at the front, and whether a limit was reached (the buffer form then
// drops all of its bytes).
struct DNSTCPFrames {
  std::vector<DNSResolutionObservation> observations;
  std::size_t consumedBytes = 0;
  bool limitReached = false;
};
DNSTCPFrames readDNSTCPFrames(std::span<const std::uint8_t> bytes);

}  // namespace vantler
