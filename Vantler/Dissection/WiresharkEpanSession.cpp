/*
 * Wraps one bridge session handle for the capture engine. `create` makes and checks the handle,
 * and the destructor releases, drains and destroys it. Each per-packet call builds a bridge packet
 * context, calls the bridge, copies what it returns and frees the bridge's record. On any failure
 * the session drains the bridge's queued critical exceptions into the logger before building the
 * error, so exceptions are logged whichever error wins. Runs of up to kRunLength packets are
 * converted once into a fixed array and handed to the bridge with a captureless callback plus a
 * state pointer.
 */
#include "Vantler/Dissection/WiresharkEpanSession.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"
#include "Vantler/Dissection/WiresharkPacketContextFill.hpp"

namespace vantler {

namespace {

// Used whenever the bridge gives no reason text, whether null or empty.
constexpr const char* kNoReason = "Wireshark libwireshark backend is unavailable.";

// The bridge's contexts for a run's packets, at most kRunLength of them.
struct RunContexts {
  // Slots past `count` stay default-constructed and are never passed to the bridge.
  std::array<NetloomWiresharkPacketContext, WiresharkEpanSession::kRunLength> contexts;
  std::size_t count = 0;
  explicit RunContexts(std::span<const NativePacketRecord> packets)
      : count(std::min(packets.size(), WiresharkEpanSession::kRunLength)) {
    for (std::size_t i = 0; i < count; ++i) contexts[i] = packetContextFromRecord(packets[i]);
  }
};

// Null or whitespace-only text gives `fallback`; "  ip\n" gives "ip". Once a non-space exists,
// `last` is at or after `first`, so the length never underflows.
std::string TrimmedOr(const char* text, const char* fallback) {
  std::string_view view = text ? text : "";
  const auto first = view.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string_view::npos) return fallback;
  const auto last = view.find_last_not_of(" \t\n\r\v\f");
  return std::string(view.substr(first, last - first + 1));
}

std::string HandleReason(NetloomWiresharkSession* handle) {
  // The bridge hands over heap text that is released with std::free; freeing a null pointer does
  // nothing.
  char* reason = NetloomWiresharkSessionUnavailableReason(handle);
  std::string text = reason ? reason : "";
  std::free(reason);
  return text.empty() ? kNoReason : text;
}

// Pops reports until the bridge answers null, copying each into owned strings before destroying
// the bridge copy. All reports go to the logger in drain order, oldest first, and are returned in
// that order.
std::vector<WiresharkCriticalExceptionReport> DrainCriticalExceptions(
    NetloomWiresharkSession* handle, WiresharkCriticalExceptionLogger* logger) {
  std::vector<WiresharkCriticalExceptionReport> reports;
  while (NetloomWiresharkExceptionReport* copy =
             NetloomWiresharkSessionCopyNextCriticalException(handle)) {
    WiresharkCriticalExceptionReport report;
    report.operation = TrimmedOr(copy->operation, "Wireshark operation");
    report.exceptionName = TrimmedOr(copy->exceptionName, "Unknown");
    report.exceptionGroup = copy->exceptionGroup;
    report.exceptionCode = copy->exceptionCode;
    // Without the flag the report's packet identifier keeps its default.
    if (copy->hasPacketIdentifier) report.packetIdentifier = copy->packetIdentifier;
    report.reason = TrimmedOr(copy->reason, "Wireshark raised a critical exception.");
    NetloomWiresharkExceptionReportDestroy(copy);
    reports.push_back(std::move(report));
  }
  if (logger != nullptr)
    for (const auto& report : reports) (void)logger->appendCriticalExceptionReport(report);
  return reports;
}

// Draining always happens first. The oldest drained exception wins, then a non-empty `message`,
// then the handle's own reason.
NativeBridgeError FailureAfterDrain(NetloomWiresharkSession* handle,
                                    WiresharkCriticalExceptionLogger* logger,
                                    const std::optional<std::string>& message) {
  const auto reports = DrainCriticalExceptions(handle, logger);
  if (!reports.empty())
    return makeNativeBridgeError(NativeBridgeErrorKind::criticalException, reports.front().reason);
  if (message && !message->empty())
    return makeNativeBridgeError(NativeBridgeErrorKind::unavailable, *message);
  return makeNativeBridgeError(NativeBridgeErrorKind::unavailable, HandleReason(handle));
}

}  // namespace

std::filesystem::path WiresharkRuntimeConfiguration::defaultApplicationSupportDirectory() {
  // Shares its base directory with the critical exception logger.
  return WiresharkCriticalExceptionLogger::defaultLoggerBaseURL();
}

std::expected<std::filesystem::path, NativeBridgeError>
WiresharkRuntimeConfiguration::wiresharkConfigurationDirectory() const {
  const std::filesystem::path directory =
      applicationSupportBaseURL / "Netloom" / "settings" / "Wireshark";
  std::error_code error;
  // The error_code overload does not throw, and an already existing directory is not an error.
  std::filesystem::create_directories(directory, error);
  if (error)
    return std::unexpected(
        NativeBridgeError{error.category().name(), error.value(),
                          "The Wireshark settings folder \"" + directory.string() +
                              "\" could not be created: " + error.message() + "."});
  return directory;
}

// 0x0000000100000005 gives UDP stream 5, and 0x7 gives TCP stream 7. Any non-zero high half, not
// just 1, means UDP.
WiresharkStreamIndexEntry WiresharkStreamIndexEntry::fromBridge(std::uint64_t packetIdentifier,
                                                                std::uint64_t streamIdentifier) {
  return {packetIdentifier,
          FollowStreamID{
              (streamIdentifier >> 32) != 0 ? FollowStreamProtocol::udp : FollowStreamProtocol::tcp,
              static_cast<std::uint32_t>(streamIdentifier & 0xFFFFFFFFu)}};
}

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError>
WiresharkEpanSession::create(
    bool disabled, WiresharkEpanSessionKind kind,
    std::shared_ptr<WiresharkCriticalExceptionLogger> criticalExceptionLogger,
    const WiresharkRuntimeConfiguration& configuration) {
  const bool live = kind == WiresharkEpanSessionKind::liveCapture;
  NetloomWiresharkSession* handle = nullptr;
  // A disabled session is given no directory, so the configuration directory is neither created
  // nor required.
  if (disabled) {
    handle = NetloomWiresharkSessionCreate(true, live, nullptr);
  } else {
    auto directory = configuration.wiresharkConfigurationDirectory();
    if (!directory) return std::unexpected(directory.error());
    handle = NetloomWiresharkSessionCreate(false, live, directory->c_str());
  }
  if (handle == nullptr)
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                              "Wireshark libwireshark backend could not be created."));
  // Drains before destroying the handle, so exceptions raised while starting are logged and become
  // the returned error while the handle still exists.
  if (!NetloomWiresharkSessionIsAvailable(handle)) {
    NativeBridgeError error =
        FailureAfterDrain(handle, criticalExceptionLogger.get(), std::nullopt);
    NetloomWiresharkSessionDestroy(handle);
    return std::unexpected(std::move(error));
  }
  // Built with `new` because the constructor is private to `make_shared`.
  return std::shared_ptr<WiresharkEpanSession>(
      new WiresharkEpanSession(handle, std::move(criticalExceptionLogger)));
}

void WiresharkEpanSession::startRuntime(const WiresharkRuntimeConfiguration& configuration) {
  // Without a directory a session would fail before the runtime starts; so does this.
  if (auto directory = configuration.wiresharkConfigurationDirectory())
    NetloomWiresharkRuntimeStart(directory->c_str());
}

WiresharkEpanSession::WiresharkEpanSession(NetloomWiresharkSession* handle,
                                           std::shared_ptr<WiresharkCriticalExceptionLogger> logger)
    : handle_(handle), criticalExceptionLogger_(std::move(logger)) {}

// Releasing comes first so that exceptions queued during release are drained and logged while the
// handle still exists. Only then is the handle destroyed.
WiresharkEpanSession::~WiresharkEpanSession() {
  NetloomWiresharkSessionReleaseResources(handle_);
  DrainCriticalExceptions(handle_, criticalExceptionLogger_.get());
  NetloomWiresharkSessionDestroy(handle_);
}

NativeBridgeError WiresharkEpanSession::bridgeFailure(const std::optional<std::string>& message) {
  return FailureAfterDrain(handle_, criticalExceptionLogger_.get(), message);
}

bool WiresharkEpanSession::addDecryptionSecrets(std::uint32_t type,
                                                std::span<const std::uint8_t> bytes) {
  // Passes the span's pointer and size as they are; an empty span may carry a null pointer.
  return NetloomWiresharkSessionAddDecryptionSecrets(handle_, type, bytes.data(), bytes.size());
}

std::expected<std::vector<WiresharkStreamIndexEntry>, NativeBridgeError>
WiresharkEpanSession::observePacket(const NativePacketRecord& packet) {
  const bool observed = makeNetloomWiresharkPacketContext(
      packet, [this](const NetloomWiresharkPacketContext* context) {
        return NetloomWiresharkSessionObservePacket(handle_, context);
      });
  std::vector<WiresharkStreamIndexEntry> entries;
  // Pending updates are copied even when the observation failed, so the bridge's list is consumed
  // and destroyed either way.
  if (NetloomWiresharkStreamIndexResult* pending =
          NetloomWiresharkSessionCopyPendingStreamIndexUpdates(handle_)) {
    for (std::size_t i = 0; i < pending->count; ++i)
      entries.push_back(WiresharkStreamIndexEntry::fromBridge(
          pending->updates[i].packetIdentifier, pending->updates[i].streamIdentifier));
    NetloomWiresharkStreamIndexResultDestroy(pending);
  }
  // On failure the collected entries are discarded.
  if (!observed) return std::unexpected(bridgeFailure(std::nullopt));
  return entries;
}

std::expected<void, NativeBridgeError> WiresharkEpanSession::observePacketKeepingStreams(
    const NativePacketRecord& packet) {
  const bool observed = makeNetloomWiresharkPacketContext(
      packet, [this](const NetloomWiresharkPacketContext* context) {
        // No update list is copied; the bridge answers for streams later through
        // `streamIdentifier`.
        return NetloomWiresharkSessionObservePacketKeepingStreams(handle_, context);
      });
  if (!observed) return std::unexpected(bridgeFailure(std::nullopt));
  return {};
}

// The gate records index + 1 each time the bridge asks whether to go on. If goOn answers false at
// index 4, `observed` is 5.
WiresharkEpanSession::ObservationRun WiresharkEpanSession::observePacketsKeepingStreamsThrough(
    std::span<const NativePacketRecord> packets, bool (*goOn)(void* data, std::size_t index),
    void* data) {
  const RunContexts run(packets);
  struct Gate {
    bool (*goOn)(void*, std::size_t);
    void* data;
    std::size_t observed;  // the packets before the one the gate was last asked after
  } gate{goOn, data, 0};
  const std::size_t taken = NetloomWiresharkSessionObservePacketsKeepingStreams(
      handle_, run.contexts.data(), run.count,
      [](void* gateData, size_t index) {
        auto& gate = *static_cast<Gate*>(gateData);
        gate.observed = index + 1;
        return gate.goOn(gate.data, index);
      },
      &gate);
  ObservationRun observed{gate.observed, std::nullopt};
  // A bridge count above the gate's means the run ended on a packet the gate never heard about,
  // and that packet's failure is reported. When the counts match, the run stopped by choice or ran
  // out of packets.
  if (taken > gate.observed) observed.failure = bridgeFailure(std::nullopt);
  return observed;
}

void WiresharkEpanSession::expectPackets(std::size_t count) {
  NetloomWiresharkSessionExpectPackets(handle_, count);
}

std::expected<void, NativeBridgeError> WiresharkEpanSession::finishFirstPass() {
  // A false answer becomes the drained failure.
  if (!NetloomWiresharkSessionFinishFirstPass(handle_))
    return std::unexpected(bridgeFailure(std::nullopt));
  return {};
}

std::expected<WiresharkPacketSummary, NativeBridgeError> WiresharkEpanSession::summarizePacket(
    const NativePacketRecord& packet) {
  NetloomWiresharkSummaryResult* result = makeNetloomWiresharkPacketContext(
      packet, [this](const NetloomWiresharkPacketContext* context) {
        return NetloomWiresharkSessionSummarizePacket(handle_, context);
      });
  if (result == nullptr) return std::unexpected(bridgeFailure(std::nullopt));
  std::expected<WiresharkPacketSummary, NativeBridgeError> summary;
  // Null or empty text becomes absent, and a missing info falls back to "Packet".
  auto owned = [](const char* text) -> std::optional<std::string> {
    if (text == nullptr || text[0] == '\0') return std::nullopt;
    return std::string(text);
  };
  if (result->ok)
    summary = WiresharkPacketSummary{owned(result->protocol),
                                     owned(result->info).value_or("Packet"),
                                     owned(result->serverName)};
  else
    summary = std::unexpected(
        bridgeFailure(result->error ? std::optional<std::string>(result->error) : std::nullopt));
  // Destroyed only after `owned` has copied every string out of it.
  NetloomWiresharkSummaryResultDestroy(result);
  return summary;
}

namespace {

// The view points into bridge memory and is valid only for the callback that lends it.
std::optional<std::string_view> lentText(const char* text) {
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  return std::string_view(text);
}

WiresharkPacketSummaryView lentSummary(const NetloomWiresharkSummaryView& summary) {
  return {lentText(summary.protocol), lentText(summary.info).value_or("Packet"),
          lentText(summary.serverName)};
}

std::optional<FollowStreamID> lentStream(const NetloomWiresharkSummaryView& summary) {
  if (!summary.hasStreamIdentifier) return std::nullopt;
  // Reuses the bridge decoding with a placeholder packet identifier of 0, keeping only the stream.
  return WiresharkStreamIndexEntry::fromBridge(0, summary.streamIdentifier).streamIdentifier;
}

}  // namespace

WiresharkEpanSession::SummaryRun WiresharkEpanSession::visitSummariesThrough(
    std::span<const NativePacketRecord> packets, SummaryRunUse use, void* data) {
  const RunContexts run(packets);
  struct Visit {
    SummaryRunUse use;
    void* data;
    SummaryRun run;
    std::optional<std::string> error;  // set when a summary failed
  } visit{use, data, {}, std::nullopt};
  NetloomWiresharkSessionVisitPacketSummaries(
      handle_, run.contexts.data(), run.count,
      [](void* visitData, size_t index, const NetloomWiresharkSummaryView* summary) {
        auto& visit = *static_cast<Visit*>(visitData);
        if (!summary->ok) {
          visit.error = summary->error ? summary->error : "";
          return false;
        }
        // Counted before `use` runs, so a packet that `use` receives counts even when `use`
        // answers false.
        visit.run.summarized = index + 1;
        return visit.use(visit.data, index, lentSummary(*summary), lentStream(*summary));
      },
      &visit);
  // Empty error text becomes no message, so the failure falls back to a drained exception or the
  // handle's reason.
  if (visit.error)
    visit.run.failure =
        bridgeFailure(visit.error->empty() ? std::nullopt : std::move(visit.error));
  return std::move(visit.run);
}

}  // namespace vantler
