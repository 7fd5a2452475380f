#pragma once

// How a live capture reaches capture devices: a backend opens a device into a handle, which is a
// packet source that also reports libpcap's statistics. Tests put a scripted backend here.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Vantler/CaptureFiles/LibpcapCapture.hpp"
#include "Vantler/CaptureFiles/LivePacketSource.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"

namespace vantler {

struct LiveCaptureStatistics {
  std::uint32_t received = 0;
  std::uint32_t dropped = 0;
  std::uint32_t droppedByInterface = 0;
};

// One opened capture device. breakLoop and close may come from any thread; close is final and
// idempotent, and breakLoop after close does nothing.
class VNTLNativeLiveCaptureHandle : public VNTLNativeLivePacketSource {
 public:
  // Nothing when the device cannot say (or the handle is closed).
  virtual std::optional<LiveCaptureStatistics> statistics() = 0;
};

class VNTLNativeLiveCaptureBackend {
 public:
  virtual ~VNTLNativeLiveCaptureBackend() = default;
  // Fails with unusableSource (the device) or filterRejected (the capture filter).
  virtual std::expected<std::shared_ptr<VNTLNativeLiveCaptureHandle>, NativeBridgeError> open(
      const std::string& device, const VNTLNativeCaptureOptionsDescriptor& options) = 0;
};

// A libpcap handle as a packet source. The kernel runs the capture filter except for the
// per-process header link types, whose frames are filtered after unwrapping.
class LibpcapPacketSource final : public VNTLNativeLiveCaptureHandle {
 public:
  explicit LibpcapPacketSource(PcapHandle handle);
  ~LibpcapPacketSource() override;

  std::int32_t linkLayerType() const override { return linkLayerType_; }
  bool appliesKernelFilter() const override;
  LibpcapPacketReadResult nextPacket() override;
  void breakLoop() override;
  void close() override;
  std::optional<LiveCaptureStatistics> statistics() override;

 private:
  // Guards the handle's lifetime against breakLoop from other threads; reads run without it,
  // since a handle is closed only after its loop has ended.
  std::mutex handleLifetimeLock_;
  pcap_t* handle_;
  std::int32_t linkLayerType_;
};

class LibpcapLiveCaptureBackend final : public VNTLNativeLiveCaptureBackend {
 public:
  std::expected<std::shared_ptr<VNTLNativeLiveCaptureHandle>, NativeBridgeError> open(
      const std::string& device, const VNTLNativeCaptureOptionsDescriptor& options) override;
};

}  // namespace vantler
