#pragma once

// Classic pcap arriving as a byte stream on a descriptor (a pipe or socket written by another
// program): an incremental parser and the live packet source built on it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "Platform/UniqueFd.hpp"
#include "Vantler/CaptureFiles/LibpcapCapture.hpp"
#include "Vantler/CaptureFiles/LivePacketSource.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"

namespace vantler {

struct PcapStreamParser {
  static constexpr std::size_t kGlobalHeaderLength = 24;
  static constexpr std::size_t kRecordHeaderLength = 16;
  static constexpr std::uint32_t kMaximumCapturedLength = 1024 * 1024;

  std::optional<std::int32_t> linkLayerType;
  bool isLittleEndian = true;
  bool hasNanosecondTimestamps = false;
  std::vector<std::uint8_t> buffer;
  std::int64_t consumed = 0;

  // Drops the bytes already parsed, then keeps `bytes`.
  void append(std::span<const std::uint8_t> bytes);
  // The next whole packet, nothing while more bytes are needed, or a kind-3 error. An error
  // leaves `consumed` unchanged, so asking again fails the same way.
  std::expected<std::optional<LibpcapPacketReadResult::Packet>, NativeBridgeError> nextPacket();
  std::expected<void, NativeBridgeError> parseGlobalHeader();
  // 32-bit value at consumed + offset in stream byte order; nothing beyond the buffer.
  std::optional<std::uint32_t> readUInt32(std::size_t offset) const;

 private:
  std::size_t unparsed() const { return buffer.size() - static_cast<std::size_t>(consumed); }
};

class PcapStreamPacketSource final : public VNTLNativeLivePacketSource {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  // Takes ownership of `fileHandle`; the time-out is clamped to 1..2,147,483,647 ms.
  PcapStreamPacketSource(netloom::platform::UniqueFd fileHandle, std::int64_t timeoutMilliseconds);

  std::int32_t linkLayerType() const override { return parser_.linkLayerType.value_or(1); }
  bool appliesKernelFilter() const override { return false; }
  LibpcapPacketReadResult nextPacket() override;
  void breakLoop() override;
  void close() override;

  std::int32_t timeoutMilliseconds() const { return timeoutMilliseconds_; }
  const PcapStreamParser& parser() const { return parser_; }

 private:
  LibpcapPacketReadResult fromParser();
  bool takeBreakRequest();

  netloom::platform::UniqueFd fileHandle_;
  std::int32_t timeoutMilliseconds_;
  PcapStreamParser parser_;
  std::vector<std::uint8_t> chunk_;
  // A poll time-out may be days long: breaking wakes the poll through this eventfd.
  netloom::platform::UniqueFd wakeFd_;
  std::atomic<bool> breakRequested_{false};
};

}  // namespace vantler
