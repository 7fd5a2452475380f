/*
 * Wraps an opened libpcap handle as a live capture handle and opens devices into such handles. The
 * source owns the raw pcap_t. Its lifetime lock is shared by breakLoop, close and statistics, so
 * the handle cannot be freed under them.
 */
#include "Vantler/Engine/Live/LiveCaptureBackend.hpp"

#include "Vantler/CaptureFiles/PktapHeader.hpp"

namespace vantler {

namespace {
// The private-use link type that some systems give per-process headers.
constexpr std::int32_t kPrivatePktapLinkType = 149;
}  // namespace

LibpcapPacketSource::LibpcapPacketSource(PcapHandle handle) : handle_(handle.release()) {
  const int linkType = handle_ != nullptr ? pcap_datalink(handle_) : -1;
  // pcap_datalink gives a negative value on failure; that case and a null handle both report link
  // type 1.
  linkLayerType_ = linkType < 0 ? 1 : linkType;
}

LibpcapPacketSource::~LibpcapPacketSource() { close(); }

bool LibpcapPacketSource::appliesKernelFilter() const {
  return linkLayerType_ != kPrivatePktapLinkType && linkLayerType_ != kPktapLinkType;
}

LibpcapPacketReadResult LibpcapPacketSource::nextPacket() {
  // Once close has nulled the handle, reads report Stopped instead of touching a freed pcap_t.
  if (handle_ == nullptr) return {LibpcapPacketReadResult::Stopped{}};
  return readNextPacket(handle_);
}

void LibpcapPacketSource::breakLoop() {
  std::lock_guard lock(handleLifetimeLock_);
  if (handle_ != nullptr) pcap_breakloop(handle_);
}

void LibpcapPacketSource::close() {
  pcap_t* handle = nullptr;
  {
    std::lock_guard lock(handleLifetimeLock_);
    // The handle is swapped out under the lock but closed outside it. A concurrent breakLoop then
    // sees null, and a second close finds nothing to close.
    handle = std::exchange(handle_, nullptr);
  }
  if (handle != nullptr) pcap_close(handle);
}

std::optional<LiveCaptureStatistics> LibpcapPacketSource::statistics() {
  std::lock_guard lock(handleLifetimeLock_);
  pcap_stat stats{};
  // Both a closed handle and a pcap_stats failure give nothing.
  if (handle_ == nullptr || pcap_stats(handle_, &stats) != 0) return std::nullopt;
  return LiveCaptureStatistics{stats.ps_recv, stats.ps_drop, stats.ps_ifdrop};
}

std::expected<std::shared_ptr<VNTLNativeLiveCaptureHandle>, NativeBridgeError>
LibpcapLiveCaptureBackend::open(const std::string& device,
                                const VNTLNativeCaptureOptionsDescriptor& options) {
  auto handle = openLiveCaptureHandle(device, options);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // The source takes the handle's ownership out of the PcapHandle.
  return std::make_shared<LibpcapPacketSource>(std::move(*handle));
}

}  // namespace vantler
