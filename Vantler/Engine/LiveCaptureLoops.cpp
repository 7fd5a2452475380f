// The packet road of a live capture: a loop reads frames from its source, and each accepted
// frame is numbered, stored, analysed, dissected and reported as one row.

#include <chrono>
#include <thread>

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Engine/NativeLiveSession.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

namespace vantler {
namespace {

constexpr auto kPausedPollInterval = std::chrono::milliseconds(50);
constexpr std::uint64_t kHealthReportInterval = 128;
constexpr std::int32_t kPrivatePktapLinkType = 149;

// Converts a pcap timestamp to seconds in a double, for example tv_sec 10 with tv_usec 250000
// gives 10.25.
Date captureTime(const timeval& ts) {
  return {static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_usec) / 1'000'000.0};
}

}  // namespace

// Decides, under the state write lock, what the loop does next. It ends when the session is no
// longer running or a newer run has changed the generation. Before a read it also ends an attached
// loop whose entry was removed or now holds a different source. Otherwise it returns paused or
// read from the shared paused flag.
VNTLNativeLiveSession::LoopTurn VNTLNativeLiveSession::nextTurn(const CaptureLoop& loop,
                                                                bool beforeRead) {
  return state_.write([&](VNTLNativeLiveSessionState& state) {
    if (!state.running || state.runGeneration != loop.runGeneration) return LoopTurn::end;
    // The attachment test runs only before a read, so a replaced source's old loop stops without
    // ending the capture that now owns the key.
    if (beforeRead && loop.isAttached()) {
      const auto found = state.attachedCaptures.find(loop.key());
      if (found == state.attachedCaptures.end() || found->second.source != loop.source) {
        return LoopTurn::end;
      }
    }
    return state.paused ? LoopTurn::paused : LoopTurn::read;
  });
}

// Only attached loops report their end, and a nullopt message marks a quiet end; an own-interface
// loop just returns here.
void VNTLNativeLiveSession::endLoop(CaptureLoop& loop, const std::optional<std::string>& message) {
  if (loop.isAttached()) finishAttachedStreamCapture(loop.key(), loop.source, message);
}

// Reads frames until nextTurn says end, a read fails, or processPacket reports a storage failure.
// Every exit except the storage failure returns through endLoop or fail.
void VNTLNativeLiveSession::runCaptureLoop(CaptureLoop& loop) {
  const std::int32_t linkType = loop.source->linkLayerType();
  // An attached source filters in user space when it does not apply the kernel filter. The own
  // interface does so only for the two pktap link types.
  const bool filtersInUserSpace =
      loop.isAttached() ? !loop.source->appliesKernelFilter()
                        : linkType == kPktapLinkType || linkType == kPrivatePktapLinkType;
  if (filtersInUserSpace) {
    // processPacket checks each frame against this filter, built from the session's capture filter
    // expression and snapshot length.
    loop.userFilter =
        LibpcapUserFilter::make(options_.captureFilterExpression, options_.snapshotLength);
  }
  // This first check skips the attachment test, so a session stopped before the loop began ends it
  // before any read.
  if (nextTurn(loop, false) == LoopTurn::end) return endLoop(loop, std::nullopt);

  // Each turn starts with the check of `running` that also ends the previous one.
  for (;;) {
    switch (nextTurn(loop, true)) {
      case LoopTurn::end:
        return endLoop(loop, std::nullopt);
      case LoopTurn::paused:
        // Nothing is read while paused: the kernel buffer absorbs or drops the traffic.
        std::this_thread::sleep_for(kPausedPollInterval);
        break;
      case LoopTurn::read: {
        auto read = loop.source->nextPacket();
        if (auto* packet = std::get_if<LibpcapPacketReadResult::Packet>(&read.value)) {
          // A false result means fail has already been reported for a storage error, so the loop
          // returns without calling endLoop.
          if (!processPacket(loop, std::move(*packet))) return;
          break;
        }
        // A timeout reads nothing and goes back to nextTurn, which is how a pause or stop is
        // noticed while traffic is idle.
        if (read.isTimeout()) break;
        // A stop, detach or failure elsewhere breaks the read; only an end of its own is news.
        if (nextTurn(loop, false) == LoopTurn::end) return endLoop(loop, std::nullopt);
        // The pointer is null when the read ended without a Failure value; each branch below picks
        // a plain message for that case.
        const auto* failure = std::get_if<LibpcapPacketReadResult::Failure>(&read.value);
        // An attached source ends only its own capture with a message, while the session's own
        // source fails the whole session.
        if (loop.isAttached()) {
          return endLoop(loop, failure ? loop.key() + " stopped capturing: " + failure->message
                                       : loop.key() + " stopped capturing.");
        }
        return fail(failure ? "libpcap stopped reading packets: " + failure->message
                            : "libpcap ended capture unexpectedly.",
                    loop.handle);
      }
    }
  }
}

bool VNTLNativeLiveSession::processPacket(CaptureLoop& loop,
                                          LibpcapPacketReadResult::Packet&& packet) {
  auto frame = makeLiveCaptureFrame(std::move(packet.bytes), packet.header.len,
                                    loop.source->linkLayerType());
  // A rejected frame returns true so the loop keeps reading. It gets no number, is not stored and
  // is not counted as received.
  if (loop.userFilter &&
      !loop.userFilter->accepts(frame.bytes, frame.originalLength, frame.linkLayerType)) {
    return true;
  }

  NativePacketRecord record;
  record.timestamp = captureTime(packet.header.ts);
  // The bytes move into one shared buffer, and rawBytes is a slice over the whole of it.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.bytes));
  record.rawBytes = SharedBytes::slice(bytes, *bytes);
  record.originalLength = frame.originalLength;
  record.linkLayerType = frame.linkLayerType;
  record.interfaceIdentifier = loop.recordedIdentifier;
  record.interfaceName = loop.interfaceName;
  if (frame.header) {
    if (frame.header->deviceInterfaceName) {
      record.interfaceDescription = "iOS device " + *frame.header->deviceInterfaceName;
    }
    // When both bits are set, 0x1 wins and packetFlags becomes 1. With neither bit set,
    // packetFlags keeps its default.
    if (frame.header->flags & 0x1) {
      record.packetFlags = 1;
    } else if (frame.header->flags & 0x2) {
      record.packetFlags = 2;
    }
    record.remoteCapture = loop.remoteMetadata.remoteMetadataForHeader(*frame.header);
  }

  // Numbering, analysis and storage: one counter for every loop of the capture.
  AnalyzedPacket analysis;
  std::optional<NativeBridgeError> storageFailure;
  // Numbering, analysis and the append happen in one write lock, so packet numbers follow store
  // order across loops. The counter advances only after a successful append. A packet from a stale
  // run (generation mismatch) returns nullopt and is dropped without error.
  const auto epoch = state_.write([&](VNTLNativeLiveSessionState& state) -> std::optional<std::uint64_t> {
    if (state.runGeneration != loop.runGeneration) return std::nullopt;
    record.identifier = state.packetNumber;
    record.packetNumber = state.packetNumber;
    analysis = PacketAnalyzer(record).analyzeSummary();
    if (auto appended = state.packetStore->append(record); !appended) {
      storageFailure = std::move(appended.error());
      return std::nullopt;
    }
    ++state.packetNumber;
    ++state.packetsReceived;
    return state.packetEpoch;
  });
  // A store failure fails the whole session, and the false result stops this loop.
  if (storageFailure) {
    fail("Live packet storage failed: " + storageFailure->localizedDescription, loop.handle);
    return false;
  }
  if (!epoch) return true;

  bool healthDue = false;
  // This is a second lock section: a clear between the two sections changes packetEpoch, and the
  // check below then drops the row.
  auto row = state_.write([&](VNTLNativeLiveSessionState& state) -> NativeRef<VNTLNativePacketSummaryDescriptor> {
    // Cleared since it was numbered: the packet belongs to the old numbering.
    if (state.packetEpoch != *epoch) return nullptr;
    // DNS answers carried over TCP are merged into the analysis before the row is built.
    appendUniqueDNSResolutions(
        state.dnsTCPStreamParser.ingestDNSTCPSegment(analysis, record.timestamp), analysis);
    return summarizeCapturedPacket(state, record, analysis, healthDue);
  });
  if (!row) return true;
  // healthDue is set when the dissection session was just dropped, so the new status message goes
  // out before this row.
  if (healthDue) reportHealth();
  // The row carries the epoch it was numbered under. For example, packet number 256 is delivered
  // and then reports health on the line below.
  if (packetHandler) packetHandler({std::move(row)}, *epoch);
  if (record.packetNumber % kHealthReportInterval == 0) reportHealth();
  return true;
}

// With a dissection session, the packet is observed and then summarized. If either step fails, the
// session is dropped, healthDue is set, and this packet gets a built-in fallback row. Without a
// session, the fallback row is built straight away and healthDue stays false.
NativeRef<VNTLNativePacketSummaryDescriptor> VNTLNativeLiveSession::summarizeCapturedPacket(
    VNTLNativeLiveSessionState& state, const NativePacketRecord& record, AnalyzedPacket& analysis,
    bool& healthDue) {
  if (auto session = state.dissectionSession) {
    auto observed = session->observePacket(record);
    if (observed) {
      // The observation's stream identifiers are recorded in the store before the packet is
      // summarized.
      state.packetStore->assignStreamIdentifiers(*observed);
      auto summary = session->summarizePacket(record);
      if (summary) {
        return makePacketSummaryDescriptor(record, std::move(analysis), *summary,
                                           session->streamIdentifier(record.identifier));
      }
      dropLiveDissectionSession(state, summary.error());
    } else {
      dropLiveDissectionSession(state, observed.error());
    }
    healthDue = true;
  }
  return fallbackRow(record, std::move(analysis));
}

NativeRef<VNTLNativePacketSummaryDescriptor> VNTLNativeLiveSession::fallbackRow(
    const NativePacketRecord& record, std::optional<AnalyzedPacket> analysis) const {
  // Builds both the summary and inspection descriptors and keeps only the summary.
  return makeFallbackPacketDescriptors(record, disablesWireshark_, std::move(analysis), false,
                                       std::string(wiresharkUnavailableReason), printLogLine)
      .summary;
}

// Clearing hadWorkingDissectionSession as well stops a later stopped-capture service from
// rebuilding a session for this capture. The status message reaches the host with the next health
// report.
void VNTLNativeLiveSession::dropLiveDissectionSession(VNTLNativeLiveSessionState& state,
                                                      const NativeBridgeError& error) {
  const auto mapped = coreErrorFromBridgeError(error, NetloomCoreError::Code::unavailableFeature);
  state.dissectionSession.reset();
  state.hadWorkingDissectionSession = false;
  state.statusMessage =
      "Wireshark details are unavailable; capture continues with the built-in dissector. " +
      mapped.message;
}

}  // namespace vantler
