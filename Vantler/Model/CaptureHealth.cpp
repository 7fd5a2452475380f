/*
 * Defines the shared empty health snapshot and the JSON records of both status types, one key per
 * member under the member's own name, so renaming a key string changes what the host reads and
 * writes.
 */
#include "Vantler/Model/CaptureHealth.hpp"

#include "Vantler/Model/Support/JsonSupport.hpp"

namespace vantler {

// Every counter zero, no update time or message and no attached interfaces; each caller gets a
// reference to the one instance.
const CaptureHealthSnapshot& CaptureHealthSnapshot::empty() {
  // Never destroyed, as every shared constant here: threads that outlive main still read them.
  static const auto* snapshot =
      new CaptureHealthSnapshot{0, 0, 0, 0, std::nullopt, std::nullopt, {}};
  return *snapshot;
}

// A missing or null list of attached interfaces reads as empty.
VANTLER_JSON_RECORD(CaptureHealthSnapshot,
                    field("packetsReceived", &CaptureHealthSnapshot::packetsReceived),
                    field("packetsDropped", &CaptureHealthSnapshot::packetsDropped),
                    field("packetsDroppedByInterface", &CaptureHealthSnapshot::packetsDroppedByInterface),
                    field("packetsObserved", &CaptureHealthSnapshot::packetsObserved),
                    field("lastUpdated", &CaptureHealthSnapshot::lastUpdated),
                    field("statusMessage", &CaptureHealthSnapshot::statusMessage),
                    defaultedField("attachedInterfaceIDs", &CaptureHealthSnapshot::attachedInterfaceIDs));

// format is the only member here that is not optional.
VANTLER_JSON_RECORD(CaptureDocumentMetadata,
                    field("format", &CaptureDocumentMetadata::format),
                    field("operatingSystem", &CaptureDocumentMetadata::operatingSystem),
                    field("hardware", &CaptureDocumentMetadata::hardware),
                    field("captureApplication", &CaptureDocumentMetadata::captureApplication),
                    field("fileComment", &CaptureDocumentMetadata::fileComment));

}  // namespace vantler
