#pragma once

// The framework's own dissector: one packet record in, its decoded layers, detail tree and
// summary texts out. It never fails; every problem becomes a decode status and a warning node.

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

class PacketAnalyzer {
 public:
  // Reads the record's bytes in place (they are immutable and shared), so the record must
  // outlive the analyzer: a temporary record is refused.
  explicit PacketAnalyzer(const NativePacketRecord& record) noexcept : record_(record) {}
  explicit PacketAnalyzer(NativePacketRecord&&) = delete;

  AnalyzedPacket analyzePacket() const;
  // The same result without the detail tree (detailNodes empty): everything a packet row needs,
  // for the capture path; analyzePacket builds the tree when a packet is inspected.
  AnalyzedPacket analyzeSummary() const;

 private:
  AnalyzedPacket analyze(bool buildsDetails) const;

  const NativePacketRecord& record_;
};

// The same, for a caller that has no use for the analyzer object.
AnalyzedPacket analyzePacket(const NativePacketRecord& record);

}  // namespace vantler
