#pragma once

// Helpers of the live capture tests: packet records, scripted capture devices and a recorder of
// a live session's reports.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UniqueFd.hpp"
#include "Vantler/Engine/Live/LiveCaptureBackend.hpp"
#include "Vantler/Engine/Live/VNTLNativeLiveSession.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"
#include "Vantler/Model/PacketIngestEvent.hpp"

namespace netloom::test {

// A record as a capture loop makes it: identifier = number, Ethernet, the given bytes.
vantler::NativePacketRecord liveRecord(std::uint64_t identifier, std::vector<std::uint8_t> bytes,
                                       const std::string& interfaceName = "veth0");

// `count` bytes counting up from `first`.
std::vector<std::uint8_t> countingBytes(std::size_t count, std::uint8_t first = 0);

// Every field of two records, text style included.
void expectSameRecord(const vantler::NativePacketRecord& actual,
                      const vantler::NativePacketRecord& expected);

// The store's latest entry of a packet; null when it has none.
const vantler::NativeLivePacketDiskEntry* storedEntry(
    const vantler::NativeLivePacketDiskStore& store, std::uint64_t identifier);



// How long a test waits for the capture threads before it gives up (a failure, not a measure).
inline constexpr std::chrono::seconds kPatience{20};

// Events as the host receives them, with the failures. Held by the handler itself: queued work
// of a released session may still deliver.
struct HostEventLog : std::enable_shared_from_this<HostEventLog> {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<vantler::PacketIngestEventResult> events;

  vantler::PacketIngestEventHandler handler() {
    return [self = shared_from_this()](vantler::PacketIngestEventResult event) {
      std::lock_guard guard(self->lock);
      self->events.push_back(std::move(event));
      self->changed.notify_all();
    };
  }
  bool waitFor(const std::function<bool(const std::vector<vantler::PacketIngestEventResult>&)>& condition,
               std::chrono::seconds patience = kPatience) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, patience, [&] { return condition(events); });
  }
  std::vector<vantler::PacketIngestEventResult> all() {
    std::lock_guard guard(lock);
    return events;
  }
};

// A capture device driven by the test: each read takes the next scripted result, and with none
// left it blocks as an idle interface does, until more are pushed or the loop is broken.
class ScriptedCaptureHandle final : public vantler::VNTLNativeLiveCaptureHandle {
 public:
  explicit ScriptedCaptureHandle(std::int32_t linkType = 1, bool appliesKernelFilter = true)
      : linkType_(linkType), appliesKernelFilter_(appliesKernelFilter) {}

  void pushPacket(std::vector<std::uint8_t> bytes, std::optional<std::uint32_t> wireLength = {},
                  timeval ts = {1'700'000'000, 250'000});
  void pushTimeout();
  void pushFailure(std::string message);
  void pushStopped();
  void setStatistics(std::optional<vantler::LiveCaptureStatistics> statistics);

  // Waits until every pushed result has been read; false when it took too long.
  bool waitUntilDrained();
  // Waits until a read blocks on the empty script.
  bool waitUntilIdle();

  // Results pushed and not read yet.
  std::size_t pending() const;
  std::size_t reads() const;
  std::size_t closes() const;
  std::size_t breaks() const;
  // Closes that came while a read was under way: with libpcap, a handle freed under its reader.
  std::size_t closesDuringRead() const;

  std::int32_t linkLayerType() const override { return linkType_; }
  bool appliesKernelFilter() const override { return appliesKernelFilter_; }
  vantler::LibpcapPacketReadResult nextPacket() override;
  void breakLoop() override;
  void close() override;
  std::optional<vantler::LiveCaptureStatistics> statistics() override;

 private:
  void push(vantler::LibpcapPacketReadResult result);

  const std::int32_t linkType_;
  const bool appliesKernelFilter_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<vantler::LibpcapPacketReadResult> script_;
  std::optional<vantler::LiveCaptureStatistics> statistics_;
  bool breakRequested_ = false;
  bool closed_ = false;
  bool idle_ = false;
  bool reading_ = false;
  std::size_t closesDuringRead_ = 0;
  std::size_t reads_ = 0;
  std::size_t closes_ = 0;
  std::size_t breaks_ = 0;
};

// Opens the handles planned for each device in order; a device without a plan gets a new idle
// handle, a planned error fails the open.
class ScriptedCaptureBackend final : public vantler::VNTLNativeLiveCaptureBackend {
 public:
  std::shared_ptr<ScriptedCaptureHandle> plan(const std::string& device,
                                              std::shared_ptr<ScriptedCaptureHandle> handle = nullptr);
  void planFailure(const std::string& device, vantler::NativeBridgeError error);
  std::vector<std::string> openedDevices() const;

  std::expected<std::shared_ptr<vantler::VNTLNativeLiveCaptureHandle>, vantler::NativeBridgeError>
  open(const std::string& device, const vantler::VNTLNativeCaptureOptionsDescriptor& options) override;

 private:
  using Planned = std::expected<std::shared_ptr<ScriptedCaptureHandle>, vantler::NativeBridgeError>;
  mutable std::mutex lock_;
  std::map<std::string, std::deque<Planned>> plans_;
  std::vector<std::string> opened_;
};

struct RecordedRow {
  std::uint64_t identifier;
  std::uint64_t epoch;
  std::optional<std::string> interfaceIdentifier;
  std::optional<std::string> interfaceName;
  vantler::NativeRef<vantler::VNTLNativePacketSummaryDescriptor> row;
};
struct RecordedPhase {
  vantler::VNTLNativeLiveSessionPhase phase;
  std::string message;
  std::uint64_t generation;
};
// Everything a session reported, in order, as kinds: "row", "phase", "health", "error".
class LiveSessionRecorder {
 public:
  void install(vantler::VNTLNativeLiveSession& session);

  // False when the condition did not come true in time.
  bool waitFor(const std::function<bool(const LiveSessionRecorder&)>& condition);
  bool waitForRows(std::size_t count);
  bool waitForPhase(vantler::VNTLNativeLiveSessionPhase phase);

  std::vector<RecordedRow> rows() const;
  std::vector<RecordedPhase> phases() const;
  std::vector<vantler::NativeRef<vantler::VNTLNativeCaptureHealthDescriptor>> health() const;
  std::vector<vantler::NativeBridgeError> errors() const;
  std::vector<std::string> kinds() const;
  void clear();

  // Unlocked views for waitFor conditions.
  const std::vector<RecordedRow>& rowsLocked() const { return rows_; }
  const std::vector<RecordedPhase>& phasesLocked() const { return phases_; }
  const std::vector<vantler::NativeRef<vantler::VNTLNativeCaptureHealthDescriptor>>& healthLocked()
      const {
    return health_;
  }
  const std::vector<vantler::NativeBridgeError>& errorsLocked() const { return errors_; }

 private:
  void record(const std::function<void()>& change);
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<RecordedRow> rows_;
  std::vector<RecordedPhase> phases_;
  std::vector<vantler::NativeRef<vantler::VNTLNativeCaptureHealthDescriptor>> health_;
  std::vector<vantler::NativeBridgeError> errors_;
  std::vector<std::string> kinds_;
};

// A native live session on "eth9" over scripted devices, its reports recorded; torn down with
// the test, whatever way the test ends.
struct ScriptedLiveCapture {
  static constexpr const char* kMainInterface = "eth9";

  std::shared_ptr<ScriptedCaptureBackend> backend = std::make_shared<ScriptedCaptureBackend>();
  LiveSessionRecorder recorder;
  std::shared_ptr<vantler::VNTLNativeLiveSession> session;

  explicit ScriptedLiveCapture(vantler::VNTLNativeCaptureOptionsDescriptor options,
                               vantler::VNTLNativeLiveSessionEnvironment environment = {},
                               bool disablesWireshark = true);
  ~ScriptedLiveCapture();

  template <class T>
  T read(T vantler::VNTLNativeLiveSessionState::*member) {
    return session->withState([&](vantler::VNTLNativeLiveSessionState& state) { return state.*member; });
  }
  std::optional<vantler::NativePacketRecord> stored(std::uint64_t identifier);
  std::size_t storedCount();
  std::vector<std::string> attached();
  // Waits for a health report listing exactly these attached captures.
  bool waitForAttached(const std::vector<std::string>& keys);
};

// Capture options as the session receives them after validation.
vantler::VNTLNativeCaptureOptionsDescriptor liveOptions(
    std::optional<std::string> captureFilter = std::nullopt, std::int64_t readTimeoutMilliseconds = 100);

// An Ethernet/IPv4/UDP frame from 10.0.0.1:`sourcePort` to 10.0.0.2:`destinationPort`.
std::vector<std::uint8_t> udpFrame(std::uint16_t sourcePort, std::uint16_t destinationPort,
                                   const std::string& payload);

// A pipe for a pcap byte stream: the capture reads one end, the test writes the other.
struct Pipe {
  netloom::platform::UniqueFd readEnd;
  netloom::platform::UniqueFd writeEnd;
  Pipe();
  void write(const std::vector<std::uint8_t>& bytes) const;
  // True once nobody holds the reading end any more.
  bool readerClosed() const;
};

// A classic little-endian pcap stream of Ethernet frames: its header, then one record per frame.
std::vector<std::uint8_t> pcapHeader();
std::vector<std::uint8_t> pcapRecord(const std::vector<std::uint8_t>& frame, std::uint32_t seconds);

}  // namespace netloom::test
