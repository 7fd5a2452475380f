#pragma once

// Where the transport layers hand their payload to the application decoders. The transport
// layer has already finished `packet` as a plain TCP or UDP result (hint, protocol and info
// texts, addresses, ports, stream id, its own layer and node); a decoder that accepts the
// payload appends its layer and node and takes over the summary fields, and the opaque-payload
// node is the fallback.

#include <cstdint>
#include <span>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

struct TransportPayload {
  std::span<const std::uint8_t> bytes;  // the captured payload bytes, starting at `offset`
  std::int64_t offset;                  // payload start in the packet's bytes
  std::int64_t length;                  // payload length from the headers, at least 0
  std::uint16_t sourcePort;
  std::uint16_t destinationPort;
};

// Called for a TCP segment with at least one payload byte. True when an application decoder
// took over the row (its info text is then set); false leaves the info text to the caller.
bool dispatchTCPPayload(const PacketBuildContext& context, const TransportPayload& payload,
                        AnalyzedPacket& packet);

// Called for every UDP datagram, also with an empty payload (port 53 decides first); the
// result as above.
bool dispatchUDPPayload(const PacketBuildContext& context, const TransportPayload& payload,
                        AnalyzedPacket& packet);

}  // namespace vantler
