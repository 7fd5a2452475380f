#include "Vantler/Model/CaptureHealth.hpp"

#include "Vantler/Model/JsonSupport.hpp"

namespace vantler {

const CaptureHealthSnapshot& CaptureHealthSnapshot::empty() {
  static const CaptureHealthSnapshot snapshot{0, 0, 0, 0, std::nullopt, std::nullopt, {}};
  return snapshot;
}

void JSONCoding<CaptureHealthSnapshot>::encode(JSON& out, const CaptureHealthSnapshot& v) {
  encodeField(out, "packetsReceived", v.packetsReceived);
  encodeField(out, "packetsDropped", v.packetsDropped);
  encodeField(out, "packetsDroppedByInterface", v.packetsDroppedByInterface);
  encodeField(out, "packetsObserved", v.packetsObserved);
  encodeField(out, "lastUpdated", v.lastUpdated);
  encodeField(out, "statusMessage", v.statusMessage);
  encodeField(out, "attachedInterfaceIDs", v.attachedInterfaceIDs);
}

// A missing or null list of attached interfaces reads as empty.
Decoded<CaptureHealthSnapshot> JSONCoding<CaptureHealthSnapshot>::decode(const JSON& in,
                                                                         const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto received = d.required<std::uint64_t>("packetsReceived");
  auto dropped = d.required<std::uint64_t>("packetsDropped");
  auto droppedByInterface = d.required<std::uint64_t>("packetsDroppedByInterface");
  auto observed = d.required<std::uint64_t>("packetsObserved");
  auto lastUpdated = d.optional<Date>("lastUpdated");
  auto statusMessage = d.optional<std::string>("statusMessage");
  auto attached = d.optional<std::vector<std::string>>("attachedInterfaceIDs");
  if (d.failed()) return d.failure();
  return CaptureHealthSnapshot{*received,   *dropped,   *droppedByInterface,
                               *observed,   lastUpdated, std::move(statusMessage),
                               attached ? std::move(*attached) : std::vector<std::string>{}};
}

void JSONCoding<CaptureDocumentMetadata>::encode(JSON& out, const CaptureDocumentMetadata& v) {
  encodeField(out, "format", v.format);
  encodeField(out, "operatingSystem", v.operatingSystem);
  encodeField(out, "hardware", v.hardware);
  encodeField(out, "captureApplication", v.captureApplication);
  encodeField(out, "fileComment", v.fileComment);
}

Decoded<CaptureDocumentMetadata> JSONCoding<CaptureDocumentMetadata>::decode(
    const JSON& in, const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto format = d.required<CaptureFileFormat>("format");
  auto os = d.optional<std::string>("operatingSystem");
  auto hardware = d.optional<std::string>("hardware");
  auto application = d.optional<std::string>("captureApplication");
  auto comment = d.optional<std::string>("fileComment");
  if (d.failed()) return d.failure();
  return CaptureDocumentMetadata{*format, std::move(os), std::move(hardware),
                                 std::move(application), std::move(comment)};
}

VANTLER_JSON_TEXT(CaptureHealthSnapshot);
VANTLER_JSON_TEXT(CaptureDocumentMetadata);

}  // namespace vantler
