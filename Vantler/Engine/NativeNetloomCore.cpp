/*
 * NativeNetloomCore puts interface listing, capture-filter and display-filter checks, offline
 * document opening and live session creation behind one serial worker queue. Each asynchronous
 * call posts a block that holds shared_from_this() and calls its completion on that queue.
 * listNativeInterfaces turns the enumerated descriptors into sorted summaries.
 * makeLiveCaptureSessionOnWorker lists the interfaces again, checks the chosen one, validates the
 * options and the capture filter, and only then builds the session. validateCaptureOptions and
 * supportedOfflineFormats answer synchronously.
 */
#include "Vantler/Engine/NativeNetloomCore.hpp"

#include <algorithm>

#include "Platform/AsciiText.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/InterfaceEnumeration.hpp"
#include "Vantler/Engine/Live/NativeLiveCaptureSession.hpp"
#include "Vantler/Engine/Offline/NativeOfflineCaptureDocument.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {

// The core is built in a shared_ptr because every asynchronous method captures shared_from_this().
std::shared_ptr<NativeNetloomCore> NativeNetloomCore::create() {
  return std::shared_ptr<NativeNetloomCore>(new NativeNetloomCore());
}

NativeNetloomCore::NativeNetloomCore()
    : nativeCore_(std::make_unique<VNTLNativeCore>()),
      workerQueue_(std::make_unique<netloom::platform::SerialQueue>(
          "com.quillnet.netloom.Vantler.NativeNetloomCore")) {}

// A failed enumeration maps to interfaceDiscoveryFailed unless the bridge error converts to
// another code.
CoreResult<std::vector<CaptureInterfaceSummary>> NativeNetloomCore::listNativeInterfaces() const {
  auto descriptors = enumerateNetworkInterfaces();
  if (!descriptors)
    return std::unexpected(coreErrorFromBridgeError(
        descriptors.error(), NetloomCoreError::Code::interfaceDiscoveryFailed));
  std::vector<CaptureInterfaceSummary> summaries;
  summaries.reserve(descriptors->size());
  for (const auto& descriptor : *descriptors)
    summaries.push_back(interfaceSummaryFromDescriptor(*descriptor));
  // stable_sort keeps enumeration order among interfaces that interfaceOrdering ranks the same.
  std::stable_sort(summaries.begin(), summaries.end(), interfaceOrdering);
  return summaries;
}

void NativeNetloomCore::listInterfaces(
    Completion<std::vector<CaptureInterfaceSummary>> completion) {
  workerQueue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
    completion(self->listNativeInterfaces());
  });
}

void NativeNetloomCore::validateCaptureFilter(std::string expression,
                                              ValueCompletion<CaptureFilterValidation> completion) {
  workerQueue_->async([self = shared_from_this(), expression = std::move(expression),
                       completion = std::move(completion)]() mutable {
    const auto validation = validateCaptureFilterExpression(expression);
    // The disposition is compared case-insensitively: "Invalid" maps to invalid, and any text
    // other than valid or invalid maps to unavailable.
    const std::string disposition = netloom::platform::asciiLowercased(validation->disposition);
    const auto status = disposition == "valid"     ? CaptureFilterValidation::Disposition::valid
                        : disposition == "invalid" ? CaptureFilterValidation::Disposition::invalid
                                                   : CaptureFilterValidation::Disposition::unavailable;
    completion(CaptureFilterValidation{status, validation->normalizedExpression,
                                       validation->message});
  });
}

void NativeNetloomCore::validateDisplayFilter(std::string expression,
                                              ValueCompletion<DisplayFilterValidation> completion) {
  workerQueue_->async([self = shared_from_this(), expression = std::move(expression),
                       completion = std::move(completion)]() mutable {
    completion(WiresharkEpanSession::validateDisplayFilter(expression));
  });
}

std::expected<CaptureOptions, NetloomCoreError> NativeNetloomCore::validateCaptureOptions(
    const CaptureOptions& options, const std::optional<CaptureInterfaceSummary>& interface) const {
  // The options are normalized before they are validated, and the interface may be absent.
  return normalizedCaptureOptions(options).validated(interface);
}

std::vector<CaptureFileFormat> NativeNetloomCore::supportedOfflineFormats() const {
  std::vector<CaptureFileFormat> formats;
  for (const auto& name : supportedOfflineFormatNames()) {
    const std::string lowered = netloom::platform::asciiLowercased(name);
    if (lowered == "pcap") formats.push_back(CaptureFileFormat::pcap);
    if (lowered == "pcapng") formats.push_back(CaptureFileFormat::pcapng);
  }
  // If no name matches pcap or pcapng, both formats are returned by default.
  if (formats.empty()) formats = {CaptureFileFormat::pcap, CaptureFileFormat::pcapng};
  return formats;
}

void NativeNetloomCore::openOfflineCaptureDocument(
    FileURL url, Completion<std::shared_ptr<OfflineCaptureDocumentProviding>> completion) {
  workerQueue_->async([self = shared_from_this(), url = std::move(url),
                       completion = std::move(completion)]() mutable {
    std::expected<std::shared_ptr<NativeOfflineCaptureDocument>, NetloomCoreError> document;
    // Only std::bad_alloc is caught; other exceptions from create are not handled here.
    try {
      document =
          NativeOfflineCaptureDocument::create(url, self->disablesWiresharkForOfflineDocuments_);
    } catch (const std::bad_alloc&) {
      // A file that needs more memory than is left fails to open; the process goes on.
      document = std::unexpected(NetloomCoreError{
          NetloomCoreError::Code::offlineFileOpenFailed,
          "Netloom ran out of memory while opening " + url.path.filename().string() + "."});
    }
    if (!document) {
      completion(std::unexpected(std::move(document.error())));
      return;
    }
    // The concrete document is passed on as its OfflineCaptureDocumentProviding interface.
    completion(std::shared_ptr<OfflineCaptureDocumentProviding>(std::move(*document)));
  });
}

void NativeNetloomCore::loadPacketSummaries(FileURL url,
                                            Completion<PacketSummaryArray> completion) {
  // Summaries are loaded in two steps: the document is opened on the worker, then its open call
  // supplies the rows.
  openOfflineCaptureDocument(
      std::move(url),
      [completion = std::move(completion)](
          CoreResult<std::shared_ptr<OfflineCaptureDocumentProviding>> opened) mutable {
        if (!opened) {
          completion(std::unexpected(std::move(opened.error())));
          return;
        }
        auto document = *opened;
        // The completion holds the document until its open has answered.
        document->open([document, completion = std::move(completion)](
                           CoreResult<PacketSummaryArray> rows) mutable {
          completion(std::move(rows));
        });
      });
}

// ---- Live capture sessions -------------------------------------------------------------------

void NativeNetloomCore::makeLiveCaptureSession(
    std::string interfaceID, CaptureOptions options,
    Completion<std::shared_ptr<LiveCaptureSessionProviding>> completion) {
  workerQueue_->async([self = shared_from_this(), interfaceID = std::move(interfaceID),
                       options = std::move(options), completion = std::move(completion)]() mutable {
    completion(self->makeLiveCaptureSessionOnWorker(interfaceID, options));
  });
}

// The interface list is read again, so an interface removed since the caller last listed them is
// rejected.
CoreResult<std::shared_ptr<LiveCaptureSessionProviding>> NativeNetloomCore::makeLiveCaptureSessionOnWorker(
    const std::string& interfaceID, const CaptureOptions& options) const {
  using Code = NetloomCoreError::Code;
  auto interfaces = listNativeInterfaces();
  if (!interfaces) return std::unexpected(std::move(interfaces.error()));
  const auto found = std::find_if(interfaces->begin(), interfaces->end(),
                                  [&](const CaptureInterfaceSummary& s) { return s.id == interfaceID; });
  if (found == interfaces->end()) {
    return std::unexpected(
        NetloomCoreError{Code::unsupportedInterface, "The selected capture interface is no longer present."});
  }
  if (found->availability != CaptureInterfaceAvailability::available || !found->capabilities.canCapture) {
    return std::unexpected(NetloomCoreError{
        Code::unsupportedInterface,
        found->availabilityReason.value_or("The selected capture interface is not currently available.")});
  }
  auto validated = normalizedCaptureOptions(options).validated(*found);
  if (!validated) return std::unexpected(std::move(validated.error()));
  // A filter is checked only when one is set, and any disposition other than valid rejects it,
  // unavailable included.
  if (validated->captureFilterExpression) {
    const auto filter = validateCaptureFilterExpression(*validated->captureFilterExpression);
    if (netloom::platform::asciiLowercased(filter->disposition) != "valid") {
      return std::unexpected(NetloomCoreError{
          Code::invalidCaptureFilter, filter->message.value_or("Netloom could not compile this capture filter.")});
    }
  }
  // The session is built from the validated options, not the ones the caller passed in.
  return std::shared_ptr<LiveCaptureSessionProviding>(
      NativeLiveCaptureSession::make(interfaceID, *validated, disablesWiresharkForLiveSessions_));
}

}  // namespace vantler
