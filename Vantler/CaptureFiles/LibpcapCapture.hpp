#pragma once

// Opening capture devices, capture filters and single-packet reads through libpcap.

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"

namespace vantler {

// The outcome of one read from a packet source.
struct LibpcapPacketReadResult {
  struct Packet {
    pcap_pkthdr header{};
    std::vector<std::uint8_t> bytes;  // exactly header.caplen bytes
  };
  struct Failure {
    std::string message;
  };
  struct Timeout {};
  struct Stopped {};

  std::variant<Packet, Failure, Timeout, Stopped> value;

  bool isPacket() const { return std::holds_alternative<Packet>(value); }
  bool isFailure() const { return std::holds_alternative<Failure>(value); }
  bool isTimeout() const { return std::holds_alternative<Timeout>(value); }
  bool isStopped() const { return std::holds_alternative<Stopped>(value); }
};

struct PcapHandleCloser {
  void operator()(pcap_t* handle) const noexcept {
    if (handle != nullptr) pcap_close(handle);
  }
};
// A libpcap handle owned by its holder; release() hands it to code that closes it itself.
using PcapHandle = std::unique_ptr<pcap_t, PcapHandleCloser>;

// Opens `device` for live capture and installs the options' capture filter.
std::expected<PcapHandle, NativeBridgeError> openLiveCaptureHandle(
    const std::string& device, const VNTLNativeCaptureOptionsDescriptor& options);

// pcap_create, snapshot length, promiscuous mode, read time-out and kernel buffer size, then
// pcap_activate: the buffer size only takes effect when set before activation.
std::expected<PcapHandle, NativeBridgeError> openLegacyCaptureHandle(
    const std::string& device, const VNTLNativeCaptureOptionsDescriptor& options);

std::expected<void, NativeBridgeError> applyCaptureFilter(const std::string& expression,
                                                          pcap_t* handle);

// Compiles on a dead handle: nothing when valid, else libpcap's reason.
std::optional<std::string> captureFilterSyntaxError(const std::string& expression,
                                                    std::int32_t linkType,
                                                    std::int32_t snapshotLength);

std::string lastPcapErrorText(pcap_t* handle);

// pcap_compile with optimisation and an unknown netmask; 0 on success.
std::int32_t compileFilterExpression(const std::string& expression, pcap_t* handle,
                                     bpf_program& program);

// One pcap_next_ex call.
LibpcapPacketReadResult readNextPacket(pcap_t* handle);

// Filters frames in user space where the kernel filter cannot run, one compiled program per
// link-layer type. Used by one capture loop at a time.
class LibpcapUserFilter {
 public:
  // Owns a dead handle of one link type and the program compiled on it.
  class CompiledFilter {
   public:
    CompiledFilter(const CompiledFilter&) = delete;
    CompiledFilter& operator=(const CompiledFilter&) = delete;
    ~CompiledFilter();
    const bpf_program& program() const { return program_; }

   private:
    friend std::unique_ptr<CompiledFilter> makeCompiledFilter(const std::string&, std::int32_t,
                                                              std::int32_t);
    CompiledFilter(PcapHandle handle, bpf_program program)
        : handle_(std::move(handle)), program_(program) {}
    PcapHandle handle_;
    bpf_program program_{};
  };

  // Link types whose programs are kept at once. A stream may change link type on every frame;
  // real ones use a few, and a program evicted for a new one is compiled again when needed.
  static constexpr std::size_t maximumCachedLinkTypes = 16;

  // Nothing when there is no expression to apply.
  static std::unique_ptr<LibpcapUserFilter> make(const std::optional<std::string>& expression,
                                                 std::int64_t snapshotLength);

  bool accepts(std::span<const std::uint8_t> bytes, std::int64_t originalLength,
               std::int32_t linkType);

  const std::string& expression() const { return expression_; }
  std::int32_t snapshotLength() const { return snapshotLength_; }
  // An empty entry records a link type the expression does not compile for.
  const std::unordered_map<std::int32_t, std::unique_ptr<CompiledFilter>>& filters() const {
    return filters_;
  }

 private:
  LibpcapUserFilter(std::string expression, std::int32_t snapshotLength)
      : expression_(std::move(expression)), snapshotLength_(snapshotLength) {}

  std::string expression_;
  std::int32_t snapshotLength_;
  std::unordered_map<std::int32_t, std::unique_ptr<CompiledFilter>> filters_;
};

// Nothing when the dead handle cannot be made or the expression does not compile.
std::unique_ptr<LibpcapUserFilter::CompiledFilter> makeCompiledFilter(const std::string& expression,
                                                                      std::int32_t linkType,
                                                                      std::int32_t snapshotLength);

bool userFilterMatches(std::span<const std::uint8_t> bytes, std::int64_t originalLength,
                       const LibpcapUserFilter::CompiledFilter& filter);

}  // namespace vantler
