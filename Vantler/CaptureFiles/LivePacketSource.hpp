#pragma once

// What a live capture loop reads frames from: a libpcap handle or a pcap byte stream.

#include <cstdint>

#include "Vantler/CaptureFiles/LibpcapCapture.hpp"

namespace vantler {

// Held by std::shared_ptr. One capture queue calls everything but breakLoop.
class VNTLNativeLivePacketSource {
 public:
  virtual ~VNTLNativeLivePacketSource() = default;

  virtual std::int32_t linkLayerType() const = 0;
  // True when the capture filter already runs in the kernel, so the loop must not filter again.
  virtual bool appliesKernelFilter() const = 0;
  virtual LibpcapPacketReadResult nextPacket() = 0;
  // Safe from any thread: makes a blocked or the next nextPacket return `stopped`.
  virtual void breakLoop() = 0;
  virtual void close() = 0;
};

}  // namespace vantler
