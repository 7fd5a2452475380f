// What the host asks of a live capture's stored packets: a packet's detail tree, display
// filters, stream following, fresh summaries of delivered rows and a second dissection after a
// stop. libwireshark is used while the capture has a session; a stopped capture rebuilds one
// over its stored packets where a service needs it.

#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/Analyzer/WiresharkFallbackSummary.hpp"
#include "Vantler/Dissection/WiresharkCriticalExceptionLogger.hpp"
#include "Vantler/Engine/NativeLiveSession.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"

namespace vantler {
namespace {

// Checked before the lock is taken; a larger request fails without evaluating any packet.
constexpr std::size_t kDisplayFilterBatchLimit = 128;
// Progress for the observe pass of a private follow session is reported every 1024 packets.
constexpr std::int64_t kFollowProgressInterval = 1024;

std::expected<std::shared_ptr<WiresharkEpanSession>, NativeBridgeError> makeSession(
    WiresharkEpanSessionKind kind) {
  return WiresharkEpanSession::create(false, kind, sharedCriticalExceptionLogger());
}

// Twice the payload limit, at least 16 MiB; 256 MiB above a 128 MiB limit.
std::int64_t followInputBudget(const FollowStreamLimits& limits) {
  constexpr std::int64_t MiB = 1024 * 1024;
  // For example, a 4 MiB limit gives 16 MiB, 20 MiB gives 40 MiB, 128 MiB gives 256 MiB through
  // the max, and 200 MiB gives 256 MiB.
  if (limits.maximumPayloadBytes > 128 * MiB) return 256 * MiB;
  return std::max(limits.maximumPayloadBytes * 2, 16 * MiB);
}

// The result is stamped with the snapshot's last packet ID and the current time.
FollowStream finishedStream(WiresharkFollowedStream followed, std::uint64_t capturedThrough) {
  return FollowStream{followed.streamProtocol,   followed.client,          followed.server,
                      std::move(followed.records), followed.clientByteCount, followed.serverByteCount,
                      capturedThrough,            Date::now(),              followed.isTruncated};
}

}  // namespace

// Replays every stored record, in store order, into a new session. keepsFirstPassOpen picks the
// live kind and leaves the first pass open so new packets can still be observed. Otherwise the
// first pass is finished. Any failure returns before the assignment, so the state's session is
// left unchanged.
std::expected<void, NativeBridgeError> VNTLNativeLiveSession::rebuildDissectionSession(
    VNTLNativeLiveSessionState& state, bool keepsFirstPassOpen) {
  // A released capture holds nothing to dissect: no libwireshark session for it.
  if (state.tornDown) return std::unexpected(releasedError());
  auto made = makeSession(keepsFirstPassOpen ? WiresharkEpanSessionKind::liveCapture
                                             : WiresharkEpanSessionKind::ordinary);
  if (!made) return std::unexpected(std::move(made.error()));
  auto session = std::move(*made);
  for (const auto& entry : state.packetStore->entries()) {
    auto record = state.packetStore->readRecord(entry);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto observed = session->observePacket(*record); !observed) {
      return std::unexpected(std::move(observed.error()));
    }
  }
  if (!keepsFirstPassOpen) {
    if (auto finished = session->finishFirstPass(); !finished) return finished;
  }
  state.dissectionSession = std::move(session);
  state.hadWorkingDissectionSession = true;
  return {};
}

// Works under the write lock. While capturing, a missing session leads straight to the fallback. A
// stopped capture's session must still have observed this packet, or it is rebuilt, but only if a
// working session existed before. A failed rebuild or inspection drops the session and returns the
// fallback, so later calls skip libwireshark.
std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError>
VNTLNativeLiveSession::inspectPacket(std::uint64_t identifier) {
  return state_.write([&](VNTLNativeLiveSessionState& state)
                          -> std::expected<NativeRef<VNTLNativePacketInspectionDescriptor>, NativeBridgeError> {
    auto record = state.packetStore->record(identifier);
    if (!record) return std::unexpected(std::move(record.error()));
    const auto fallback = [&] {
      return makeFallbackPacketDescriptors(*record, disablesWireshark_, std::nullopt, false,
                                           std::string(wiresharkUnavailableReason), printEngineLogLine)
          .inspection;
    };
    const bool stopped = state.phase == VNTLNativeLiveSessionPhase::stopped;
    const bool usable = state.dissectionSession &&
                        (!stopped || state.dissectionSession->canFollowObservedPacket(identifier));
    if (!usable) {
      if (!stopped || !state.hadWorkingDissectionSession) return fallback();
      if (auto rebuilt = rebuildDissectionSession(state, false); !rebuilt) {
        dropLiveDissectionSession(state, rebuilt.error());
        return fallback();
      }
    }
    // The built-in analysis is computed first and then combined with the libwireshark byte views
    // and detail nodes.
    const auto analysis = PacketAnalyzer(*record).analyzePacket();
    auto inspection = state.dissectionSession->inspectPacket(*record);
    if (!inspection) {
      dropLiveDissectionSession(state, inspection.error());
      return fallback();
    }
    return makeInspectionDescriptor(*record, analysis, std::move(inspection->byteViews),
                                    std::move(inspection->detailNodes));
  });
}

// The last stored packet is the test of whether a stopped session still covers the store; an empty
// store counts as covered. Unlike inspectPacket, a failed rebuild is returned as an error and the
// session is not dropped.
std::expected<DisplayFilterValidation, NativeBridgeError> VNTLNativeLiveSession::activateDisplayFilter(
    std::string_view expression, std::uint64_t generation) {
  return state_.write([&](VNTLNativeLiveSessionState& state)
                          -> std::expected<DisplayFilterValidation, NativeBridgeError> {
    const bool stopped = state.phase == VNTLNativeLiveSessionPhase::stopped;
    // A stopped capture's session may have been taken over by a document since: it then no
    // longer answers for the stored packets and is rebuilt like a missing one.
    const auto lastStored = state.packetStore->lastIdentifier();
    const bool usable = state.dissectionSession &&
                        (!stopped || !lastStored ||
                         state.dissectionSession->canFollowObservedPacket(*lastStored));
    if (!usable) {
      // starting counts as capturing, so a session rebuilt during a start keeps its first pass
      // open for the packets still to come.
      const bool capturing = state.phase == VNTLNativeLiveSessionPhase::running ||
                             state.phase == VNTLNativeLiveSessionPhase::paused ||
                             state.phase == VNTLNativeLiveSessionPhase::starting;
      if (auto rebuilt = rebuildDissectionSession(state, capturing); !rebuilt) {
        return std::unexpected(std::move(rebuilt.error()));
      }
    }
    return state.dissectionSession->activateDisplayFilter(expression, generation);
  });
}

std::expected<DisplayFilterMatchBatch, NativeBridgeError> VNTLNativeLiveSession::evaluateDisplayFilter(
    const std::vector<std::uint64_t>& packetIDs, std::uint64_t generation) {
  if (packetIDs.size() > kDisplayFilterBatchLimit) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "Display-filter batches are limited to 128 packets."));
  }
  return state_.write([&](VNTLNativeLiveSessionState& state)
                          -> std::expected<DisplayFilterMatchBatch, NativeBridgeError> {
    // No session is rebuilt here, so a filter activation must come first.
    if (!state.dissectionSession) {
      return std::unexpected(makeNativeBridgeError(
          NativeBridgeErrorKind::unavailable,
          "Wireshark display-filter evaluation is unavailable for this capture."));
    }
    auto records = state.packetStore->records(packetIDs);
    if (!records) return std::unexpected(std::move(records.error()));
    // Evaluated and matching IDs are kept apart. An error in any record discards the whole batch.
    DisplayFilterMatchBatch batch{generation, {}, {}};
    for (const auto& record : *records) {
      auto matched = state.dissectionSession->evaluateDisplayFilter(record, generation);
      if (!matched) return std::unexpected(std::move(matched.error()));
      batch.evaluatedPacketIDs.push_back(record.identifier);
      if (*matched) batch.matchingPacketIDs.push_back(record.identifier);
    }
    return batch;
  });
}

// The session pointer and the stream snapshot are taken under the lock, while reading and
// following happen outside it. A live session follows directly. A stopped capture that once had a
// working session builds a private session for this stream alone. Progress runs over 2 × count
// steps, with the observe pass filling the first half and the follow pass the second.
std::expected<FollowStream, NativeBridgeError> VNTLNativeLiveSession::followStream(
    std::uint64_t packetID, std::optional<FollowStreamProtocol> streamProtocol,
    const FollowStreamLimits& limits, const FollowProgress& progress,
    const CancellationTest& isCancelled) {
  // The store is given a cancellation query that answers false when no test was supplied.
  StoreCancellationQuery storeCancellation = [&] { return isCancelled && isCancelled(); };
  std::shared_ptr<WiresharkEpanSession> live;
  auto snapshot = state_.write([&](VNTLNativeLiveSessionState& state)
                                   -> std::expected<std::shared_ptr<NativeLivePacketDiskSnapshot>, NativeBridgeError> {
    live = state.dissectionSession;
    if (!live && !(state.phase == VNTLNativeLiveSessionPhase::stopped && state.hadWorkingDissectionSession)) {
      return std::unexpected(
          makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                "Wireshark Stream following is unavailable for this capture."));
    }
    return state.packetStore->streamSnapshot(packetID, limits.maximumCandidatePacketCount,
                                             &storeCancellation);
  });
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Reading is capped by followInputBudget, so the selected packet may fall outside what was read.
  auto records = (*snapshot)->readRecords(followInputBudget(limits), &storeCancellation);
  if (!records) return std::unexpected(std::move(records.error()));
  const auto selected = std::find_if(records->begin(), records->end(),
                                     [&](const NativePacketRecord& r) { return r.identifier == packetID; });
  if (selected == records->end()) {
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                              "The selected packet is no longer in the live snapshot."));
  }
  const auto count = static_cast<std::int64_t>(records->size());
  const auto through = (*snapshot)->capturedThroughPacketID();
  if (live) {
    // A live session has already observed these packets, so its follow reports progress over the
    // range 0 to count.
    auto followed = live->followStream(*selected, streamProtocol, *records, limits, 0, count, progress, isCancelled);
    if (!followed) return std::unexpected(std::move(followed.error()));
    return finishedStream(std::move(*followed), through);
  }

  // Stopped: a session of its own for this stream alone, dropped afterwards.
  if (count > limits.maximumCandidatePacketCount) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "This stream has more than " +
                                                std::to_string(limits.maximumCandidatePacketCount) +
                                                " candidate packets."));
  }
  auto made = makeSession(WiresharkEpanSessionKind::streamFollowing);
  if (!made) return std::unexpected(std::move(made.error()));
  auto& session = **made;
  for (std::int64_t j = 0; j < count; ++j) {
    if (isCancelled && isCancelled()) {
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::cancelled,
                                                   "Stream following was cancelled."));
    }
    if (auto observed = session.observePacket((*records)[static_cast<std::size_t>(j)]); !observed) {
      return std::unexpected(std::move(observed.error()));
    }
    const auto done = j + 1;
    // For example, 3000 records report 1, 1024 and 2048 of 6000 during the observe pass.
    if (progress && (j == 0 || done % kFollowProgressInterval == 0 || done == 2 * count)) {
      progress(FollowStreamProgress{done, 2 * count});
    }
  }
  if (auto finished = session.finishFirstPass(); !finished) return std::unexpected(std::move(finished.error()));
  // The follow pass reports progress from count up to 2 × count, continuing where the observe pass
  // stopped.
  auto followed = session.followStream(*selected, streamProtocol, *records, limits, count, 2 * count, progress,
                                       isCancelled);
  if (!followed) return std::unexpected(std::move(followed.error()));
  return finishedStream(std::move(*followed), through);
}

// Store errors fail the whole call. When a summary fails, the session is dropped. In wiresharkOnly
// mode the rows built so far are returned. Otherwise that record and every later one get fallback
// rows, since the session is now gone.
std::expected<std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>, NativeBridgeError>
VNTLNativeLiveSession::reanalyze(const std::vector<std::uint64_t>& identifiers, bool wiresharkOnly) {
  return state_.write([&](VNTLNativeLiveSessionState& state)
                          -> std::expected<std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>, NativeBridgeError> {
    std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> rows;
    if (wiresharkOnly && !state.dissectionSession) return rows;
    auto records = state.packetStore->records(identifiers);
    if (!records) return std::unexpected(std::move(records.error()));
    rows.reserve(records->size());
    for (const auto& record : *records) {
      // The shared_ptr is copied, so dropping the state's session inside the loop does not free
      // the session still in use.
      if (auto session = state.dissectionSession) {
        if (auto summary = session->summarizePacket(record)) {
          rows.push_back(makePacketSummaryDescriptor(record, PacketAnalyzer(record).analyzeSummary(), *summary,
                                                     session->streamIdentifier(record.identifier)));
          continue;
        } else {
          dropLiveDissectionSession(state, summary.error());
        }
      }
      if (wiresharkOnly) break;
      rows.push_back(fallbackRow(record, std::nullopt));
    }
    return rows;
  });
}

std::expected<std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>>, NativeBridgeError>
VNTLNativeLiveSession::reanalyzePackets(const std::vector<std::uint64_t>& identifiers) {
  return reanalyze(identifiers, false);
}

// Only libwireshark summaries become updates, so the result may be shorter than the list of
// identifiers, or empty.
std::expected<std::vector<NativeRef<VNTLNativePacketSummaryUpdateDescriptor>>, NativeBridgeError>
VNTLNativeLiveSession::makeSummaryUpdates(const std::vector<std::uint64_t>& identifiers) {
  auto rows = reanalyze(identifiers, true);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<NativeRef<VNTLNativePacketSummaryUpdateDescriptor>> updates;
  updates.reserve(rows->size());
  for (const auto& row : *rows) {
    updates.push_back(makeNative(
        VNTLNativePacketSummaryUpdateDescriptor{row->identifier, row->protocolSummary, row->infoSummary}));
  }
  return updates;
}

// Runs only for a stopped capture that once had a working session, and otherwise returns false.
// Stored packets are observed into a new session, the first pass is finished, and the session is
// installed. A second pass then summarizes each packet, handing batches to the handler while the
// lock is held. Activation counts are compared before and after the second pass, and a change
// means another capture used libwireshark.
std::expected<bool, NativeBridgeError> VNTLNativeLiveSession::redissect(std::size_t batchSize,
                                                                        const CancellationTest& isCancelled,
                                                                        const SummaryBatchHandler& handler) {
  return state_.write([&](VNTLNativeLiveSessionState& state) -> std::expected<bool, NativeBridgeError> {
    if (state.phase != VNTLNativeLiveSessionPhase::stopped || !state.hadWorkingDissectionSession) return false;
    const auto cancelled = [&] {
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::cancelled,
                                                   "Decrypting the capture was cancelled."));
    };
    auto made = makeSession(WiresharkEpanSessionKind::ordinary);
    if (!made) return std::unexpected(std::move(made.error()));
    auto session = std::move(*made);
    auto& store = *state.packetStore;
    for (const auto& entry : store.entries()) {
      auto record = store.readRecord(entry);
      if (!record) return std::unexpected(std::move(record.error()));
      if (isCancelled && isCancelled()) return cancelled();
      if (auto observed = session->observePacket(*record); !observed) {
        return std::unexpected(std::move(observed.error()));
      }
    }
    if (auto finished = session->finishFirstPass(); !finished) return std::unexpected(std::move(finished.error()));
    // The session is installed before the ownership checks, so it stays the capture's session even
    // when the call later returns an error.
    state.dissectionSession = session;
    state.hadWorkingDissectionSession = true;

    std::uint64_t activations = 0;
    if (!session->ownsWireshark(&activations)) {
      return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                   "Wireshark is busy with a live capture."));
    }
    // A batch size of 0 is treated as 1.
    const std::size_t size = std::max<std::size_t>(batchSize, 1);
    std::vector<NativeRef<VNTLNativePacketSummaryDescriptor>> batch;
    batch.reserve(size);
    for (const auto& entry : store.entries()) {
      auto record = store.readRecord(entry);
      if (!record) return std::unexpected(std::move(record.error()));
      if (isCancelled && isCancelled()) return cancelled();
      auto analysis = PacketAnalyzer(*record).analyzeSummary();
      auto summary = session->summarizePacket(*record);
      if (!summary) return std::unexpected(std::move(summary.error()));
      batch.push_back(makePacketSummaryDescriptor(*record, std::move(analysis), *summary,
                                                  session->streamIdentifier(record->identifier)));
      // exchange hands over the full batch and leaves it empty. For example, 5 records with size 2
      // are delivered as batches of 2, 2 and then 1 below.
      if (batch.size() == size) handler(std::exchange(batch, {}));
    }
    if (!batch.empty()) handler(std::move(batch));
    std::uint64_t activationsAfter = 0;
    if (!session->ownsWireshark(&activationsAfter) || activationsAfter != activations) {
      return std::unexpected(makeNativeBridgeError(
          NativeBridgeErrorKind::unavailable,
          "Another capture used Wireshark while this one was being decrypted."));
    }
    return true;
  });
}

}  // namespace vantler
