#pragma once

// What a live capture session or an offline document tells its host, and the handler that
// receives it. Events have equality only: no hashing, no JSON form.

#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/CaptureHealth.hpp"
#include "Vantler/Model/NetloomCoreError.hpp"
#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummary.hpp"
#include "Vantler/Model/PacketSummaryArray.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

struct PacketIngestEvent {
  struct LiveStateChanged {
    LiveCaptureSessionPhase phase;
    std::string message;
    auto fields() const { return std::tie(phase, message); }
    VANTLER_MEMBERWISE_EQUALITY(LiveStateChanged)
  };
  struct DocumentStateChanged {
    OfflineCaptureDocumentPhase phase;
    std::string message;
    auto fields() const { return std::tie(phase, message); }
    VANTLER_MEMBERWISE_EQUALITY(DocumentStateChanged)
  };
  struct PacketBatch {
    // Shared, not copied: an offline document's batch is a chunk of the document's own rows.
    PacketSummaryArray summaries;
    PacketBatchDisposition disposition;
    auto fields() const { return std::tie(summaries, disposition); }
    VANTLER_MEMBERWISE_EQUALITY(PacketBatch)
  };
  struct PacketSummaryUpdates {
    std::vector<PacketSummaryUpdate> updates;
    auto fields() const { return std::tie(updates); }
    VANTLER_MEMBERWISE_EQUALITY(PacketSummaryUpdates)
  };
  struct LoadProgressChanged {
    PacketLoadProgress progress;
    friend bool operator==(const LoadProgressChanged&, const LoadProgressChanged&) = default;
  };
  struct HealthChanged {
    CaptureHealthSnapshot snapshot;
    friend bool operator==(const HealthChanged&, const HealthChanged&) = default;
  };
  struct DocumentMetadataChanged {
    CaptureDocumentMetadata metadata;
    friend bool operator==(const DocumentMetadataChanged&,
                           const DocumentMetadataChanged&) = default;
  };

  std::variant<LiveStateChanged, DocumentStateChanged, PacketBatch, PacketSummaryUpdates,
               LoadProgressChanged, HealthChanged, DocumentMetadataChanged>
      payload;

  static PacketIngestEvent liveStateChanged(LiveCaptureSessionPhase phase, std::string message) {
    return {LiveStateChanged{phase, std::move(message)}};
  }
  static PacketIngestEvent documentStateChanged(OfflineCaptureDocumentPhase phase,
                                                std::string message) {
    return {DocumentStateChanged{phase, std::move(message)}};
  }
  static PacketIngestEvent packetBatch(PacketSummaryArray summaries,
                                       PacketBatchDisposition disposition) {
    return {PacketBatch{std::move(summaries), disposition}};
  }
  static PacketIngestEvent packetSummaryUpdates(std::vector<PacketSummaryUpdate> updates) {
    return {PacketSummaryUpdates{std::move(updates)}};
  }
  static PacketIngestEvent loadProgressChanged(PacketLoadProgress progress) {
    return {LoadProgressChanged{std::move(progress)}};
  }
  static PacketIngestEvent healthChanged(CaptureHealthSnapshot snapshot) {
    return {HealthChanged{std::move(snapshot)}};
  }
  static PacketIngestEvent documentMetadataChanged(CaptureDocumentMetadata metadata) {
    return {DocumentMetadataChanged{std::move(metadata)}};
  }

  // Same case and equal payloads; different cases are never equal.
  friend bool operator==(const PacketIngestEvent&, const PacketIngestEvent&) = default;
};

using PacketIngestEventResult = std::expected<PacketIngestEvent, NetloomCoreError>;

// Empty means no handler: events are dropped. Copyable so that a sender can read it under its
// lock and call it outside.
using PacketIngestEventHandler = std::function<void(PacketIngestEventResult)>;

}  // namespace vantler
