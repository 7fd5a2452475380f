// The wrapper's display-filter and inspection members: bridge records in, model values out.

#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Dissection/WiresharkPacketContextFill.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

namespace {

// Returned when the bridge gives no validation result at all.
constexpr const char* kValidationUnavailable =
    "Wireshark display-filter validation is unavailable.";

// Null and empty text both become absent.
std::optional<std::string> NonEmpty(const char* text) {
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  return std::string(text);
}

std::int64_t ClampedOffset(std::uint64_t value) {
  // Values above INT64_MAX saturate, so 2^63 becomes INT64_MAX rather than wrapping negative.
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(value);
}

// The bridge reads NUL-terminated text: a NUL inside would cut the filter short there and let the
// rest pass unread.
std::optional<DisplayFilterValidation> EmbeddedNul(std::string_view expression) {
  // For "ip\0x", `at` is 2 and the diagnostic covers offset 2, length 1, measured in the untrimmed
  // expression.
  const auto at = expression.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return DisplayFilterValidation{
      std::string(trimmed(expression)),
      DisplayFilterValidationStatus::invalid,
      {{DisplayFilterDiagnosticSeverity::error, "Display filters cannot contain a NUL character.",
        DisplayFilterSourceRange(ClampedOffset(at), 1)}}};
}

// Frees the bridge record once converted.
DisplayFilterValidation ConvertValidation(NetloomDisplayFilterValidationResult* result) {
  // Status 0 means valid, 1 invalid, and any other value unavailable. `result` must be non-null
  // and is destroyed here.
  DisplayFilterValidation validation{
      result->normalizedExpression ? result->normalizedExpression : "",
      result->status == 0   ? DisplayFilterValidationStatus::valid
      : result->status == 1 ? DisplayFilterValidationStatus::invalid
                            : DisplayFilterValidationStatus::unavailable,
      {}};
  // A null diagnostics array yields no diagnostics, whatever count the bridge reports.
  for (std::size_t i = 0; i < result->diagnosticCount && result->diagnostics != nullptr; ++i) {
    const NetloomDisplayFilterDiagnostic& from = result->diagnostics[i];
    std::optional<DisplayFilterSourceRange> range;
    if (from.hasRange)
      range = DisplayFilterSourceRange(ClampedOffset(from.startOffset), ClampedOffset(from.length));
    validation.diagnostics.push_back(
        {from.severity != 0 ? DisplayFilterDiagnosticSeverity::error
                            : DisplayFilterDiagnosticSeverity::warning,
         from.message ? from.message : "Wireshark display-filter error.", range});
  }
  // Destroyed only after all texts have been copied into the validation.
  NetloomDisplayFilterValidationResultDestroy(result);
  return validation;
}

NativeRef<VNTLNativePacketDetailNodeDescriptor> ConvertNode(
    const NetloomWiresharkDetailNode& node) {
  // Recursion follows the tree, so stack depth grows with the node depth. Children are read only
  // when the array pointer is set.
  std::vector<NativeRef<VNTLNativePacketDetailNodeDescriptor>> children;
  if (node.children != nullptr) {
    children.reserve(node.childCount);
    for (std::uint64_t i = 0; i < node.childCount; ++i)
      children.push_back(ConvertNode(node.children[i]));
  }
  NativeRef<VNTLNativePacketByteRangeDescriptor> range;
  if (const NetloomWiresharkByteRange* from = node.byteRange)
    range = makeNative(VNTLNativePacketByteRangeDescriptor{
        ClampedOffset(from->offset), ClampedOffset(from->length), from->bitOffset,
        from->bitLength, from->hasBitRange, NonEmpty(from->sourceID).value_or("frame")});
  // Missing identifier, name, kind and severity get fixed defaults; label, value, raw value and
  // filter text stay absent.
  return makeNative(VNTLNativePacketDetailNodeDescriptor{
      NonEmpty(node.identifier).value_or("wireshark.node"),
      NonEmpty(node.name).value_or("Wireshark Field"),
      NonEmpty(node.label),
      NonEmpty(node.fieldName).value_or(""),
      NonEmpty(node.value),
      NonEmpty(node.rawValue),
      NonEmpty(node.displayFilterExpression),
      NonEmpty(node.kind).value_or("field"),
      NonEmpty(node.severity).value_or("normal"),
      std::move(range),
      node.hasJumpTarget ? std::optional(node.jumpTargetPacketIdentifier) : std::nullopt,
      std::move(children)});
}

// Does not free `result`; the caller destroys it after the conversion.
WiresharkPacketInspection ConvertInspection(const NetloomWiresharkInspectionResult& result) {
  WiresharkPacketInspection inspection;
  if (result.byteSources != nullptr) {
    for (std::uint64_t i = 0; i < result.byteSourceCount; ++i) {
      const NetloomWiresharkByteSource& source = result.byteSources[i];
      SharedBytes bytes;
      // A null or zero-length source still adds a byte view, with empty default bytes.
      if (source.bytes != nullptr && source.length > 0) bytes = SharedBytes(source.bytes, source.length);
      inspection.byteViews.push_back(makeNative(VNTLNativePacketByteViewDescriptor{
          NonEmpty(source.identifier).value_or("bytes"), NonEmpty(source.name).value_or("Bytes"),
          std::move(bytes)}));
    }
  }
  if (result.detailNodes != nullptr)
    for (std::uint64_t i = 0; i < result.detailNodeCount; ++i)
      inspection.detailNodes.push_back(ConvertNode(result.detailNodes[i]));
  inspection.serverName = NonEmpty(result.serverName);
  return inspection;
}

}  // namespace

DisplayFilterValidation WiresharkEpanSession::validateDisplayFilter(
    std::string_view expression, const WiresharkRuntimeConfiguration& configuration) {
  // Checked before the NUL test, so a directory failure wins over a NUL diagnostic.
  const auto directory = configuration.wiresharkConfigurationDirectory();
  if (!directory)
    return DisplayFilterValidation::unavailable(expression, directory.error().localizedDescription);
  if (auto refused = EmbeddedNul(expression)) return std::move(*refused);
  // Copied so the bridge gets NUL-terminated text; string_view need not be terminated.
  const std::string text(expression);
  NetloomDisplayFilterValidationResult* result =
      NetloomWiresharkValidateDisplayFilter(text.c_str(), directory->c_str());
  if (result == nullptr) return DisplayFilterValidation::unavailable(expression, kValidationUnavailable);
  return ConvertValidation(result);
}

DisplayFilterValidation WiresharkEpanSession::activateDisplayFilter(std::string_view expression,
                                                                    std::uint64_t generation) {
  // Needs no directory, since the filter is set on this session's handle.
  if (auto refused = EmbeddedNul(expression)) return std::move(*refused);
  const std::string text(expression);
  NetloomDisplayFilterValidationResult* result =
      NetloomWiresharkSessionActivateDisplayFilter(handle_, text.c_str(), generation);
  if (result == nullptr) return DisplayFilterValidation::unavailable(expression, kValidationUnavailable);
  return ConvertValidation(result);
}

std::expected<bool, NativeBridgeError> WiresharkEpanSession::evaluateDisplayFilter(
    const NativePacketRecord& packet, std::uint64_t generation) {
  NetloomDisplayFilterMatchResult* result = makeNetloomWiresharkPacketContext(
      packet, [this, generation](const NetloomWiresharkPacketContext* context) {
        return NetloomWiresharkSessionEvaluateDisplayFilter(handle_, context, generation);
      });
  // A null result gives an unavailable error directly, without draining critical exceptions.
  if (result == nullptr)
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unavailable,
                                                 "Wireshark returned no display-filter result."));
  std::expected<bool, NativeBridgeError> outcome;
  if (result->evaluated)
    outcome = result->matched;
  else
    outcome = std::unexpected(bridgeFailure(NonEmpty(result->error)));
  NetloomDisplayFilterMatchResultDestroy(result);
  return outcome;
}

void WiresharkEpanSession::clearDisplayFilter() { NetloomWiresharkSessionClearDisplayFilter(handle_); }

std::expected<WiresharkPacketInspection, NativeBridgeError> WiresharkEpanSession::inspectPacket(
    const NativePacketRecord& packet) {
  NetloomWiresharkInspectionResult* result = makeNetloomWiresharkPacketContext(
      packet, [this](const NetloomWiresharkPacketContext* context) {
        return NetloomWiresharkSessionInspectPacket(handle_, context);
      });
  // With no result at all, the failure comes from drained exceptions or the handle's reason.
  if (result == nullptr) return std::unexpected(bridgeFailure(std::nullopt));
  std::expected<WiresharkPacketInspection, NativeBridgeError> outcome;
  if (result->ok)
    outcome = ConvertInspection(*result);
  else
    outcome = std::unexpected(bridgeFailure(NonEmpty(result->error)));
  // Destroyed after ConvertInspection has copied the tree and bytes out.
  NetloomWiresharkInspectionResultDestroy(result);
  return outcome;
}

}  // namespace vantler
