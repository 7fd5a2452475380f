/*
 * Supplies the fallback behaviour of the provider interfaces' non-pure virtual members, and each
 * fallback calls its completion on the calling thread before returning. Optional features fail
 * with unavailableFeature, and live-session attach requests fail with liveSessionControlFailed.
 * Clearing a display filter and detaching an interface simply succeed. The shorter overloads fill
 * in default limits or empty callbacks and forward to the full virtual form, so a conformer's
 * override of that form also serves them.
 */
#include "Vantler/Model/ProviderProtocols.hpp"

#include <utility>

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

namespace {

// Wraps a code and a message as the error side of a CoreResult, so any Completion<T> accepts the
// result.
std::unexpected<NetloomCoreError> failure(NetloomCoreError::Code code, std::string message) {
  return std::unexpected(NetloomCoreError{code, std::move(message)});
}

// Both attach fallbacks use this, and the identifier is inserted verbatim: "eth1" gives "This
// capture can't add eth1."
std::unexpected<NetloomCoreError> cannotAdd(const std::string& identifier) {
  return failure(NetloomCoreError::Code::liveSessionControlFailed,
                 "This capture can't add " + identifier + ".");
}

}  // namespace

void DisplayFilterValidating::validateDisplayFilter(
    std::string expression, ValueCompletion<DisplayFilterValidation> completion) {
  // Blank means empty after trimming, so "   " is reported valid and the expression comes back as
  // "" rather than as the caller's spaces.
  if (trimmed(expression).empty()) {
    completion(DisplayFilterValidation{"", DisplayFilterValidationStatus::valid, {}});
    return;
  }
  // Non-blank text is never judged here; it is echoed back with an unavailable status.
  completion(DisplayFilterValidation::unavailable(
      expression, "Wireshark display-filter validation is unavailable."));
}

void DisplayFilterEvaluating::activateDisplayFilter(
    std::string expression, std::uint64_t, ValueCompletion<DisplayFilterValidation> completion) {
  // Calls through the virtual validateDisplayFilter, so a conformer that overrides only validation
  // also gets activation.
  validateDisplayFilter(std::move(expression), std::move(completion));
}

void DisplayFilterEvaluating::evaluateDisplayFilter(
    std::vector<std::uint64_t>, std::uint64_t, Completion<DisplayFilterMatchBatch> completion) {
  // No packet ID is examined, and the completion gets the error at once.
  completion(failure(NetloomCoreError::Code::unavailableFeature,
                     "Wireshark display-filter evaluation is unavailable."));
}

// An empty brace list builds a successful CoreResult<void>.
void DisplayFilterEvaluating::clearDisplayFilter(Completion<void> completion) { completion({}); }

void PacketRedissecting::redissectPackets(SummaryUpdateHandler, Completion<void> completion) {
  // The update handler is dropped without being called.
  completion(failure(NetloomCoreError::Code::unavailableFeature,
                     "This capture cannot be dissected again."));
}

void StreamFollowing::followStream(std::uint64_t, std::optional<FollowStreamProtocol>,
                                   FollowStreamLimits, FollowProgressHandler, CancellationCheck,
                                   Completion<FollowStream> completion) {
  completion(failure(NetloomCoreError::Code::unavailableFeature,
                     "Follow Stream is unavailable for this capture source."));
}

void StreamFollowing::followStream(std::uint64_t packetID,
                                   std::optional<FollowStreamProtocol> streamProtocol,
                                   Completion<FollowStream> completion) {
  // The nullptr arguments become empty handlers, which mean no progress reporting and no
  // cancellation.
  followStream(packetID, streamProtocol, FollowStreamLimits::defaultLimits(), nullptr, nullptr,
               std::move(completion));
}

void CaptureContentProviding::exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url,
                                            CaptureFileFormat format, PacketExportMetadata,
                                            ExportProgressHandler progress,
                                            CancellationCheck shouldCancel,
                                            Completion<void> completion) {
  // The metadata is discarded, and the call resolves to the pure six-argument overload, which
  // dispatches to the conformer.
  exportPackets(std::move(packetIDs), std::move(url), format, std::move(progress),
                std::move(shouldCancel), std::move(completion));
}

void CaptureContentProviding::exportPackets(std::vector<std::uint64_t> packetIDs, FileURL url,
                                            CaptureFileFormat format,
                                            Completion<void> completion) {
  // Passes empty progress and cancellation handlers to the same pure overload.
  exportPackets(std::move(packetIDs), std::move(url), format, nullptr, nullptr,
                std::move(completion));
}

void LiveCaptureSessionProviding::attachInterface(std::string interfaceID, std::string,
                                                  Completion<void> completion) {
  // The recorded-as name is ignored.
  completion(cannotAdd(interfaceID));
}

// The callee owns the handle, so this fallback closes it before failing rather than leaving it
// open.
void LiveCaptureSessionProviding::attachPacketStream(std::string identifier, FileHandle fileHandle,
                                                     Completion<void> completion) {
  fileHandle.reset();  // a failure to close is of no consequence here
  completion(cannotAdd(identifier));
}

void LiveCaptureSessionProviding::detachInterface(std::string, Completion<void> completion) {
  // Reports success without checking whether the identifier was ever attached.
  completion({});
}

}  // namespace vantler
