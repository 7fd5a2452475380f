#pragma once

// What every layer decoder works with: the packet's bytes behind the bounds-checked reader, the
// three node shapes (layer, field, warning) and the two result recipes (malformed, unsupported).
// Byte ranges always index the byte view "frame", counted from the first captured byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Vantler/Analyzer/AnalyzedPacket.hpp"
#include "Vantler/Analyzer/ByteReader.hpp"

namespace vantler {

enum class AnalyzerWarning : std::uint8_t {
  malformed,          // "warning.malformed", severity error
  unsupported,        // "warning.unsupported", severity warning
  payloadNotDecoded,  // "warning.decode", severity info
  wiresharkFallback,  // "wireshark.fallback", severity warning
};

// The detail nodes and layers built so far, outermost first; each layer appends its own.
struct LayerStack {
  std::vector<PacketDetailNode> detailNodes;
  std::vector<AnalyzedLayer> layers;
};

class PacketBuildContext {
 public:
  explicit PacketBuildContext(std::span<const std::uint8_t> bytes,
                              bool buildsDetails = true) noexcept
      : reader_(bytes), buildsDetails_(buildsDetails) {}

  const ByteReader& reader() const noexcept { return reader_; }
  // False on the summary-only path: layers then leave their field nodes out (the caller drops
  // the remaining nodes), and every summary text stays as on the full path.
  bool buildsDetails() const noexcept { return buildsDetails_; }
  std::int64_t capturedLength() const noexcept { return reader_.size(); }

  // min(length, captured bytes from offset), never below 0: the length of a layer node whose
  // header may be cut by the capture.
  std::int64_t capturedLengthFrom(std::int64_t offset, std::int64_t length) const noexcept;

  // The field-node rule: raw value = hex of the range when it lies within the captured bytes,
  // severity error when it ends beyond them.
  PacketDetailNode fieldNode(std::string id, std::string name, std::string fieldName,
                             std::string value, std::int64_t offset, std::int64_t length) const;
  // The same with a bit range inside the bytes (bit offsets count from the most significant bit).
  PacketDetailNode bitFieldNode(std::string id, std::string name, std::string fieldName,
                                std::string value, std::int64_t offset, std::int64_t length,
                                std::int64_t bitOffset, std::int64_t bitLength) const;
  // The field-node rule where the caller already holds the range's hex text (large payloads).
  PacketDetailNode fieldNodeWithHex(std::string id, std::string name, std::string fieldName,
                                    std::string value, std::int64_t offset, std::int64_t length,
                                    std::string rangeHex) const;

  // A field without byte range: no raw value, severity normal.
  static PacketDetailNode unrangedFieldNode(std::string id, std::string name,
                                            std::string fieldName, std::string value);
  // A layer node over (offset, length) as given: severity normal, no raw value.
  static PacketDetailNode layerNode(std::string id, std::string name, std::string fieldName,
                                    std::string value, std::int64_t offset, std::int64_t length,
                                    std::vector<PacketDetailNode> children);
  static PacketDetailNode warningNode(AnalyzerWarning warning, std::string message);
  static PacketByteRange frameRange(std::int64_t offset, std::int64_t length);

  // Fresh record, protocol "Malformed" / "Unsupported", the stack plus the matching warning
  // node, and the decode status with the message as reason.
  static AnalyzedPacket malformedResult(std::string message, LayerStack stack);
  static AnalyzedPacket unsupportedResult(std::string message, LayerStack stack);

  // Moves the stack into `packet`; the second form appends the finishing layer's entry and node.
  static void adoptStack(AnalyzedPacket& packet, LayerStack stack);
  static void adoptStack(AnalyzedPacket& packet, LayerStack stack, AnalyzedLayer layer,
                         PacketDetailNode node);
  // The second form where the node is made (by `makeNode`) only when details are built.
  template <typename MakeNode>
  void finishStack(AnalyzedPacket& packet, LayerStack stack, AnalyzedLayer layer,
                   MakeNode&& makeNode) const {
    if (buildsDetails_) {
      adoptStack(packet, std::move(stack), std::move(layer), makeNode());
      return;
    }
    adoptStack(packet, std::move(stack));
    packet.layers.push_back(std::move(layer));
  }

 private:
  ByteReader reader_;
  bool buildsDetails_;
};

}  // namespace vantler
