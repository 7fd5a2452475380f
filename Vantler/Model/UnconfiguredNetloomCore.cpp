/*
 * Answers every provider call straight away by invoking its completion before returning. Where a
 * result needs the native core, the answer is a NetloomCoreError with code
 * integrationMisconfigured, built by notWired and, for file operations, documentsNotWired with the
 * file's name. Filter text and capture options are still checked locally, so input errors show up
 * ahead of the not-wired error. cancelLoading is the one method that may skip its completion, and
 * only when that completion is empty.
 */
#include "Vantler/Model/UnconfiguredNetloomCore.hpp"

#include <utility>

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

namespace {

using Code = NetloomCoreError::Code;

// Every failure in this file goes through here, so callers can match on the single
// integrationMisconfigured code.
std::unexpected<NetloomCoreError> notWired(std::string message) {
  return std::unexpected(NetloomCoreError{Code::integrationMisconfigured, std::move(message)});
}

// The last component of the path, with its extension.
std::string fileName(const FileURL& url) {
  // Trailing slashes are dropped before the search, so "/tmp/a.pcap//" gives "a.pcap"; a root "/"
  // stays size 1 and comes back as "/", and a path with no slash comes back whole, an empty one as
  // "".
  std::string_view path = url.path.native();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// The message names only the last path component, not the full path.
std::unexpected<NetloomCoreError> documentsNotWired(const FileURL& url) {
  return notWired("Native offline capture documents are not wired into Vantler yet for " +
                  fileName(url) + ".");
}

const char kSessionsNotWired[] = "Native live capture sessions are not wired into Vantler yet.";
const char kInspectionNotWired[] = "Packet inspection is not wired into Vantler yet.";

DisplayFilterValidation unconfiguredDisplayFilterValidation(const std::string& expression) {
  // Blank or white-space-only text counts as a valid, empty filter with the expression reset to
  // ""; any other text is reported unavailable with the caller's untrimmed expression.
  if (trimmed(expression).empty()) {
    return DisplayFilterValidation{"", DisplayFilterValidationStatus::valid, {}};
  }
  return DisplayFilterValidation::unavailable(
      expression, "Wireshark display-filter validation is unavailable in the unconfigured core.");
}

}  // namespace

// --- core

void UnconfiguredNetloomCore::listInterfaces(
    Completion<std::vector<CaptureInterfaceSummary>> completion) {
  // Discovery always fails here, so the host sees no interfaces.
  completion(notWired("Native interface discovery is not wired into Vantler yet."));
}

void UnconfiguredNetloomCore::validateCaptureFilter(
    std::string expression, ValueCompletion<CaptureFilterValidation> completion) {
  // inner is a view into expression, which lives until the end of this call; it is copied into a
  // std::string at the completion below, before expression goes away.
  const std::string_view inner = trimmed(expression);
  if (inner.empty()) {
    // Unlike display filters, an empty capture filter is rejected outright, with no normalized
    // expression.
    completion(CaptureFilterValidation{CaptureFilterValidation::Disposition::invalid,
                                       std::nullopt, "Capture filters cannot be empty."});
    return;
  }
  // The trimmed text becomes the normalized expression: "  tcp port 80\n" is reported as "tcp port
  // 80".
  completion(CaptureFilterValidation{
      CaptureFilterValidation::Disposition::unavailable, std::string(inner),
      "Native capture-filter validation is not available in the unconfigured core."});
}

void UnconfiguredNetloomCore::validateDisplayFilter(
    std::string expression, ValueCompletion<DisplayFilterValidation> completion) {
  completion(unconfiguredDisplayFilterValidation(expression));
}

std::expected<CaptureOptions, NetloomCoreError> UnconfiguredNetloomCore::validateCaptureOptions(
    const CaptureOptions& options, const std::optional<CaptureInterfaceSummary>& interface) const {
  // Needs no native core, so the real CaptureOptions rules apply even in this core.
  return options.validated(interface);
}

void UnconfiguredNetloomCore::makeLiveCaptureSession(
    std::string, CaptureOptions options,
    Completion<std::shared_ptr<LiveCaptureSessionProviding>> completion) {
  // Options are validated without an interface first, so an invalid option is reported instead of
  // the not-wired error; the interface ID is ignored and no session is made.
  if (auto validated = options.validated(std::nullopt); !validated) {
    completion(std::unexpected(std::move(validated.error())));
    return;
  }
  completion(notWired(kSessionsNotWired));
}

std::vector<CaptureFileFormat> UnconfiguredNetloomCore::supportedOfflineFormats() const {
  // Lists both formats even though opening or loading either one fails below.
  return {CaptureFileFormat::pcap, CaptureFileFormat::pcapng};
}

void UnconfiguredNetloomCore::openOfflineCaptureDocument(
    FileURL url, Completion<std::shared_ptr<OfflineCaptureDocumentProviding>> completion) {
  completion(documentsNotWired(url));
}

void UnconfiguredNetloomCore::loadPacketSummaries(
    FileURL url, Completion<PacketSummaryArray> completion) {
  completion(documentsNotWired(url));
}

// --- live session

void UnconfiguredLiveCaptureSession::start(Completion<void> completion) {
  completion(notWired(kSessionsNotWired));
}
void UnconfiguredLiveCaptureSession::pause(Completion<void> completion) {
  completion(notWired(kSessionsNotWired));
}
void UnconfiguredLiveCaptureSession::resume(Completion<void> completion) {
  completion(notWired(kSessionsNotWired));
}
void UnconfiguredLiveCaptureSession::stop(Completion<void> completion) {
  completion(notWired(kSessionsNotWired));
}
void UnconfiguredLiveCaptureSession::clearCapturedPackets(Completion<void> completion) {
  // Nothing is held, so clearing reports success with an empty value rather than an error.
  completion({});
}
void UnconfiguredLiveCaptureSession::inspectPacket(std::uint64_t,
                                                   Completion<PacketInspection> completion) {
  completion(notWired(kInspectionNotWired));
}
void UnconfiguredLiveCaptureSession::exportPackets(std::vector<std::uint64_t>, FileURL,
                                                   CaptureFileFormat, ExportProgressHandler,
                                                   CancellationCheck,
                                                   Completion<void> completion) {
  completion(notWired("Packet export is not wired into Vantler yet."));
}
void UnconfiguredLiveCaptureSession::healthSnapshot(
    ValueCompletion<CaptureHealthSnapshot> completion) {
  // A session that never captured reports an empty snapshot rather than failing.
  completion(CaptureHealthSnapshot::empty());
}
void UnconfiguredLiveCaptureSession::validateDisplayFilter(
    std::string expression, ValueCompletion<DisplayFilterValidation> completion) {
  completion(unconfiguredDisplayFilterValidation(expression));
}
void UnconfiguredLiveCaptureSession::evaluateDisplayFilter(
    std::vector<std::uint64_t>, std::uint64_t, Completion<DisplayFilterMatchBatch> completion) {
  // Fails whatever the packet IDs and generation are.
  completion(notWired("Wireshark display-filter evaluation is unavailable in the unconfigured "
                      "session."));
}
void UnconfiguredLiveCaptureSession::clearDisplayFilter(Completion<void> completion) {
  completion({});
}

// --- offline document

void UnconfiguredOfflineCaptureDocument::open(Completion<PacketSummaryArray> completion) {
  completion(documentsNotWired(fileURL_));
}
void UnconfiguredOfflineCaptureDocument::reopen(
    Completion<PacketSummaryArray> completion) {
  completion(documentsNotWired(fileURL_));
}
void UnconfiguredOfflineCaptureDocument::cancelLoading(
    std::move_only_function<void()> completion) {
  // Nothing is ever loading, so there is nothing to cancel; the check matters because calling an
  // empty std::move_only_function is undefined behaviour.
  if (completion) completion();
}
void UnconfiguredOfflineCaptureDocument::inspectPacket(std::uint64_t,
                                                       Completion<PacketInspection> completion) {
  completion(notWired(kInspectionNotWired));
}
void UnconfiguredOfflineCaptureDocument::save(Completion<void> completion) {
  completion(documentsNotWired(fileURL_));
}
void UnconfiguredOfflineCaptureDocument::save(FileURL, CaptureFileFormat,
                                              Completion<void> completion) {
  // The message names the document's own file, not the target URL given to save.
  completion(documentsNotWired(fileURL_));
}
void UnconfiguredOfflineCaptureDocument::exportPackets(std::vector<std::uint64_t>, FileURL,
                                                       CaptureFileFormat, ExportProgressHandler,
                                                       CancellationCheck,
                                                       Completion<void> completion) {
  // Names the document's file, unlike the session's export message, which names none.
  completion(notWired("Packet export is not wired into Vantler yet for " + fileName(fileURL_) +
                      "."));
}
CaptureDocumentMetadata UnconfiguredOfflineCaptureDocument::currentMetadata() const {
  // Reports pcapng with every other metadata field unset, whatever the file's extension.
  return CaptureDocumentMetadata{CaptureFileFormat::pcapng, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt};
}
void UnconfiguredOfflineCaptureDocument::validateDisplayFilter(
    std::string expression, ValueCompletion<DisplayFilterValidation> completion) {
  completion(unconfiguredDisplayFilterValidation(expression));
}
void UnconfiguredOfflineCaptureDocument::evaluateDisplayFilter(
    std::vector<std::uint64_t>, std::uint64_t, Completion<DisplayFilterMatchBatch> completion) {
  completion(notWired("Wireshark display-filter evaluation is unavailable in the unconfigured "
                      "document."));
}
void UnconfiguredOfflineCaptureDocument::clearDisplayFilter(Completion<void> completion) {
  // Nothing is applied, so clearing reports success with an empty value.
  completion({});
}

}  // namespace vantler
