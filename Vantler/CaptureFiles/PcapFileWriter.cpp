/*
 * Serializes records to a classic pcap stream through CaptureFileOutput. Every record must share
 * one link-layer type, which, with the longest packet, fixes the 24-byte header. Each record then
 * follows as a 16-byte header plus its bytes. Checks run record by record, so refusing a later
 * record happens after earlier ones were already handed to `out`.
 */
#include "Vantler/CaptureFiles/PcapFileWriter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Vantler/CaptureFiles/CaptureBytes.hpp"
#include "Vantler/CaptureFiles/PcapFileReader.hpp"

namespace vantler {
namespace {

constexpr std::uint32_t u32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

CaptureWriteResult writeClassicPCAP(std::span<const NativePacketRecord> records, CaptureFileOutput& out) {
  std::size_t longest = 0;
  // An empty span skips this loop, so front() is not reached; link type 1 is used then.
  for (const auto& record : records) {
    if (record.linkLayerType != records.front().linkLayerType) {
      return refuseToWrite(
          "PCAP export cannot represent packets from interfaces with different link-layer types. "
          "Use PCAPNG instead.");
    }
    longest = std::max(longest, record.rawBytes.size());
  }
  const std::int32_t linkType = records.empty() ? 1 : records.front().linkLayerType;
  // The field's top six bits carry FCS data, so only 0 through 0x03FFFFFF fit.
  if (linkType < 0 || static_cast<std::uint32_t>(linkType) > pcapLinkTypeMask) {
    return refuseToWrite("Packet " + std::to_string(records.front().identifier) +
                  " has a link-layer type that PCAP cannot represent.");
  }
  // Bytes D4 C3 B2 A1 mark little-endian with microseconds, followed by version 2.4, zone 0 and
  // accuracy 0; the snapshot length is the longest packet raised to at least 65535, e.g. 1500
  // gives 65535 and 100000 gives 100000.
  std::vector<std::uint8_t> header = {0xD4, 0xC3, 0xB2, 0xA1};
  appendLittleEndian<std::uint16_t>(header, 2);
  appendLittleEndian<std::uint16_t>(header, 4);
  appendLittleEndian<std::int32_t>(header, 0);
  appendLittleEndian<std::uint32_t>(header, 0);
  // libpcap cuts packets longer than the snapshot length, so it covers the longest one.
  appendLittleEndian<std::uint32_t>(header, static_cast<std::uint32_t>(std::clamp<std::size_t>(longest, 65535, u32Max)));
  appendLittleEndian<std::uint32_t>(header, static_cast<std::uint32_t>(linkType));
  if (auto written = out.writeAll(header); !written) return written;

  // One buffer serves every record and is cleared before each one.
  std::vector<std::uint8_t> recordHeader;
  for (const auto& record : records) {
    const auto id = std::to_string(record.identifier);
    // originalLength is signed, so both bounds are checked before the cast.
    if (record.rawBytes.size() > u32Max || record.originalLength < 0 || record.originalLength > u32Max) {
      return refuseToWrite("Packet " + id + " is too large for PCAP.");
    }
    const auto time = recordTimestampComponents(record);
    // A NaN or infinite timestamp is refused even if its split components look in range.
    if (!std::isfinite(record.timestamp.secondsSince1970) || time.seconds < 0 || time.seconds > u32Max) {
      return refuseToWrite("Packet " + id + " has a timestamp that PCAP cannot represent.");
    }
    recordHeader.clear();
    appendLittleEndian<std::uint32_t>(recordHeader, static_cast<std::uint32_t>(time.seconds));
    // Microseconds by truncation, e.g. 123456789 ns gives 123456.
    appendLittleEndian<std::uint32_t>(recordHeader, static_cast<std::uint32_t>(time.nanoseconds / 1000));
    appendLittleEndian<std::uint32_t>(recordHeader, static_cast<std::uint32_t>(record.rawBytes.size()));
    appendLittleEndian<std::uint32_t>(recordHeader, static_cast<std::uint32_t>(record.originalLength));
    if (auto written = out.writeAll(recordHeader); !written) return written;
    if (auto written = out.writeAll(record.rawBytes.span()); !written) return written;
  }
  return {};
}

}  // namespace vantler
