// Captures beside the main one: another libpcap interface or a pcap byte stream, each read by
// its own loop on its own queue into the same numbering, store and handlers.

#include "Vantler/CaptureFiles/PcapByteStreamSource.hpp"
#include "Vantler/Engine/NativeLiveSession.hpp"

namespace vantler {

std::expected<bool, NativeBridgeError> VNTLNativeLiveSession::canAttach(const std::string& key) {
  const auto answer = state_.write([&](VNTLNativeLiveSessionState& state) -> std::optional<bool> {
    if (!state.running) return std::nullopt;
    return key != interfaceIdentifier_ && !state.attachedCaptures.contains(key);
  });
  if (!answer) {
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unusableSource,
                                                 "Start a capture before adding " + key + "."));
  }
  return *answer;
}

std::expected<void, NativeBridgeError> VNTLNativeLiveSession::attachInterface(
    const std::string& device, const std::optional<std::string>& recordedName) {
  auto allowed = canAttach(device);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return {};
  auto handle = captureBackend_->open(device, options_);
  if (!handle) return std::unexpected(std::move(handle.error()));
  startAttachedCapture(std::move(*handle), device, recordedName.value_or(device));
  return {};
}

std::expected<void, NativeBridgeError> VNTLNativeLiveSession::attachStream(
    const std::string& identifier, netloom::platform::UniqueFd fileHandle) {
  auto allowed = canAttach(identifier);
  // Closed before the caller hears of it: its writer must not find the stream still open.
  if (!allowed || !*allowed) fileHandle.reset();
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return {};
  startAttachedCapture(
      std::make_shared<PcapStreamPacketSource>(std::move(fileHandle), options_.readTimeoutMilliseconds),
      identifier, identifier);
  return {};
}

void VNTLNativeLiveSession::startAttachedCapture(std::shared_ptr<VNTLNativeLivePacketSource> source,
                                                 const std::string& key,
                                                 const std::string& recordedIdentifier) {
  auto queue = std::make_shared<netloom::platform::SerialQueue>(
      "com.quillnet.netloom.Vantler.VNTLNativeLiveSession.capture." + key);
  auto registered = std::make_shared<std::atomic<bool>>(true);
  const auto generation = state_.write([&](VNTLNativeLiveSessionState& state) -> std::optional<std::uint64_t> {
    if (!state.running || state.attachedCaptures.contains(key)) return std::nullopt;
    state.attachedCaptures.emplace(key,
                                   VNTLNativeAttachedCapture{source, queue, recordedIdentifier, registered});
    return state.runGeneration;
  });
  if (!generation) {
    source->close();
    return;
  }
  auto loop = std::make_shared<CaptureLoop>();
  loop->source = source;
  loop->interfaceName = key;
  loop->recordedIdentifier = recordedIdentifier;
  loop->runGeneration = *generation;
  loop->registered = std::move(registered);
  queue->async([weak = weak_from_this(), loop] {
    if (auto session = weak.lock()) session->runCaptureLoop(*loop);
  });
  reportHealth();
}

void VNTLNativeLiveSession::detachCapture(const std::string& key) {
  auto removed = state_.write([&](VNTLNativeLiveSessionState& state) {
    std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> taken;
    if (auto found = state.attachedCaptures.extract(key)) {
      found.mapped().registered->store(false, std::memory_order_release);
      taken.emplace_back(key, std::move(found.mapped()));
    }
    return taken;
  });
  if (removed.empty()) return;
  stopAttachedCaptures(std::move(removed));
  reportHealth();
}

void VNTLNativeLiveSession::stopAttachedCaptures(
    std::vector<std::pair<std::string, VNTLNativeAttachedCapture>> captures) {
  // All are broken before any is awaited, so that they end side by side.
  for (const auto& [key, capture] : captures) capture.source->breakLoop();
  for (const auto& [key, capture] : captures) {
    // On the capture's own queue its reader may still be inside a read: its loop closes the
    // source once the reader has ended.
    if (capture.queue->isCurrent()) continue;
    capture.queue->sync([] {});
    capture.source->close();
  }
  const auto finished = state_.write([](VNTLNativeLiveSessionState& state) {
    return std::exchange(state.finishedAttachedQueues, {});
  });
  for (const auto& queue : finished) {
    if (!queue->isCurrent()) queue->sync([] {});
  }
}

void VNTLNativeLiveSession::finishAttachedStreamCapture(
    const std::string& key, const std::shared_ptr<VNTLNativeLivePacketSource>& source,
    const std::optional<std::string>& message) {
  std::optional<VNTLNativeAttachedCapture> removed;
  state_.write([&](VNTLNativeLiveSessionState& state) {
    const auto found = state.attachedCaptures.find(key);
    if (found == state.attachedCaptures.end() || found->second.source != source) return;
    removed = std::move(found->second);
    removed->registered->store(false, std::memory_order_release);
    state.attachedCaptures.erase(found);
    state.finishedAttachedQueues.push_back(removed->queue);
    if (message) state.statusMessage = message;
  });
  // Whoever removed the entry closes the source; here that is this loop itself.
  if (!removed) return;
  source->close();
  reportHealth();
}

}  // namespace vantler
