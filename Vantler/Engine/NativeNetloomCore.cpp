#include "Vantler/Engine/NativeNetloomCore.hpp"

#include <algorithm>

#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/InterfaceEnumeration.hpp"
#include "Vantler/Engine/NativeOfflineCaptureDocument.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"

namespace vantler {

namespace {

std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

}  // namespace

std::shared_ptr<NativeNetloomCore> NativeNetloomCore::create() {
  return std::shared_ptr<NativeNetloomCore>(new NativeNetloomCore());
}

NativeNetloomCore::NativeNetloomCore()
    : nativeCore_(std::make_unique<VNTLNativeCore>()),
      workerQueue_(std::make_unique<netloom::platform::SerialQueue>(
          "com.quillnet.netloom.Vantler.NativeNetloomCore")) {}

CoreResult<std::vector<CaptureInterfaceSummary>> NativeNetloomCore::listNativeInterfaces() const {
  auto descriptors = enumerateNetworkInterfaces();
  if (!descriptors)
    return std::unexpected(coreErrorFromBridgeError(
        descriptors.error(), NetloomCoreError::Code::interfaceDiscoveryFailed));
  std::vector<CaptureInterfaceSummary> summaries;
  summaries.reserve(descriptors->size());
  for (const auto& descriptor : *descriptors)
    summaries.push_back(interfaceSummaryFromDescriptor(*descriptor));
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
    const std::string disposition = lowerCased(validation->disposition);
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
  return normalizedCaptureOptions(options).validated(interface);
}

std::vector<CaptureFileFormat> NativeNetloomCore::supportedOfflineFormats() const {
  std::vector<CaptureFileFormat> formats;
  for (const auto& name : supportedOfflineFormatNames()) {
    const std::string lowered = lowerCased(name);
    if (lowered == "pcap") formats.push_back(CaptureFileFormat::pcap);
    if (lowered == "pcapng") formats.push_back(CaptureFileFormat::pcapng);
  }
  if (formats.empty()) formats = {CaptureFileFormat::pcap, CaptureFileFormat::pcapng};
  return formats;
}

void NativeNetloomCore::openOfflineCaptureDocument(
    FileURL url, Completion<std::shared_ptr<OfflineCaptureDocumentProviding>> completion) {
  workerQueue_->async([self = shared_from_this(), url = std::move(url),
                       completion = std::move(completion)]() mutable {
    auto document = NativeOfflineCaptureDocument::create(url, self->disablesWiresharkForOfflineDocuments_);
    if (!document) {
      completion(std::unexpected(std::move(document.error())));
      return;
    }
    completion(std::shared_ptr<OfflineCaptureDocumentProviding>(std::move(*document)));
  });
}

void NativeNetloomCore::loadPacketSummaries(FileURL url,
                                            Completion<std::vector<PacketSummary>> completion) {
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
                           CoreResult<std::vector<PacketSummary>> rows) mutable {
          completion(std::move(rows));
        });
      });
}

// ---- Live capture sessions -------------------------------------------------------------------

void NativeNetloomCore::makeLiveCaptureSession(
    std::string, CaptureOptions, Completion<std::shared_ptr<LiveCaptureSessionProviding>> completion) {
  workerQueue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
    completion(std::unexpected(NetloomCoreError{NetloomCoreError::Code::liveSessionStartFailed,
                                                "Live capture is not available yet."}));
  });
}

}  // namespace vantler
