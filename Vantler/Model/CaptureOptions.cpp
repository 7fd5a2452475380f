/*
 * Validates and codes live-capture options. validated() runs the checks of firstFailure in a fixed
 * order, returns the first message as an invalidCaptureOptions error, and otherwise returns a copy
 * with promiscuous mode switched off where the interface cannot support it; defaults() applies the
 * same interface rule. The stop condition, a variant, is coded by hand as an object keyed by its
 * case name and hashed by case and payload; the other records go through the record macros.
 */
#include "Vantler/Model/CaptureOptions.hpp"

#include <array>
#include <string_view>

#include "Vantler/Model/Support/JsonSupport.hpp"

namespace vantler {

// Mode disabled with no directory, stem, format, size or ring count; one instance shared by every
// caller.
const CaptureFileWriting& CaptureFileWriting::disabled() {
  static const auto* writing = new CaptureFileWriting{
      Mode::disabled, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return *writing;
}

namespace {

// A missing interface, a loopback one, or one without promiscuous support gives false.
bool canBePromiscuous(const std::optional<CaptureInterfaceSummary>& interface) {
  return interface && !interface->isLoopback && interface->capabilities.supportsPromiscuousMode;
}

// Upper bound for snapshot length and read timeout, the largest value a signed 32-bit int holds.
constexpr std::int64_t kLargestLibpcapValue = 2147483647;

// The stem names a file that the engine creates inside the directory: it must not reach
// elsewhere.
bool isPlainFileName(const std::string& stem) {
  // Rejects "." and "..", and any stem holding a slash or a NUL; "..log" and "cap.1" pass.
  return stem != "." && stem != ".." && stem.find('/') == std::string::npos &&
         stem.find('\0') == std::string::npos;
}

// Requirements build up by mode: every mode but disabled needs a directory, a plain non-empty stem
// and a format; rotating and ring add a non-zero max size; ring adds at least two files, so a ring
// with one file gives "Ring capture writing needs at least two files."
std::optional<std::string> fileWritingFailure(const CaptureFileWriting& writing) {
  using Mode = CaptureFileWriting::Mode;
  std::string_view name;
  switch (writing.mode) {
    case Mode::disabled: return std::nullopt;
    case Mode::single: name = "Single-file"; break;
    case Mode::rotating: name = "Rotating"; break;
    case Mode::ring: name = "Ring"; break;
  }
  const auto needs = [&](std::string_view what) {
    return std::string(name) + " capture writing needs " + std::string(what) + ".";
  };
  if (!writing.directoryURL) return needs("a directory");
  if (!writing.fileNameStem || writing.fileNameStem->empty()) return needs("a filename stem");
  if (!isPlainFileName(*writing.fileNameStem)) {
    return needs("a filename stem that is a plain file name");
  }
  if (!writing.format) return needs("an output format");
  if (writing.mode == Mode::single) return std::nullopt;
  if (!writing.maxFileSizeBytes || *writing.maxFileSizeBytes == 0) return needs("a max file size");
  if (writing.mode == Mode::rotating) return std::nullopt;
  if (!writing.ringFileCount || *writing.ringFileCount < 2) return needs("at least two files");
  return std::nullopt;
}

// Only the first failure is reported; file writing is checked last, so a zero snapshot length
// hides any file-writing problem.
std::optional<std::string> firstFailure(const CaptureOptions& o) {
  if (o.snapshotLength < 1) return "Snapshot length must be greater than zero.";
  if (o.snapshotLength > kLargestLibpcapValue) return "Snapshot length is too large for libpcap.";
  if (o.kernelBufferSizeBytes < 0) return "Kernel buffer size cannot be negative.";
  if (o.readTimeoutMilliseconds < 0) return "Read timeout cannot be negative.";
  if (o.readTimeoutMilliseconds > kLargestLibpcapValue) {
    return "Read timeout is too large for libpcap.";
  }
  using Stop = CaptureStopCondition;
  // Only a zero count or a zero duration is rejected; manual carries no value.
  if (const auto* count = std::get_if<Stop::PacketCount>(&o.stopCondition.condition);
      count && count->count == 0) {
    return "Packet-count stop conditions must be greater than zero.";
  }
  if (const auto* duration = std::get_if<Stop::DurationMilliseconds>(&o.stopCondition.condition);
      duration && duration->milliseconds == 0) {
    return "Duration stop conditions must be greater than zero.";
  }
  return fileWritingFailure(o.fileWriting);
}

}  // namespace

// A 65535-byte snapshot, a 4194304-byte (4 MiB) kernel buffer, a 250 ms read timeout, no capture
// filter, a manual stop and no file writing, with promiscuous mode only where the interface allows
// it.
CaptureOptions CaptureOptions::defaults(const std::optional<CaptureInterfaceSummary>& interface) {
  return CaptureOptions{canBePromiscuous(interface),
                        65535,
                        4194304,
                        250,
                        std::nullopt,
                        CaptureStopCondition::manual(),
                        CaptureFileWriting::disabled()};
}

// Promiscuous mode is corrected, not reported: options asking for it on a loopback interface pass
// with it switched off, while a bad value anywhere else fails the whole call.
std::expected<CaptureOptions, NetloomCoreError> CaptureOptions::validated(
    const std::optional<CaptureInterfaceSummary>& interface) const {
  if (auto failure = firstFailure(*this)) {
    return std::unexpected(
        NetloomCoreError{NetloomCoreError::Code::invalidCaptureOptions, std::move(*failure)});
  }
  CaptureOptions result = *this;
  if (result.promiscuousMode && !canBePromiscuous(interface)) result.promiscuousMode = false;
  return result;
}

VANTLER_JSON_RECORD(CaptureFilterValidation,
                    field("disposition", &CaptureFilterValidation::disposition),
                    field("normalizedExpression", &CaptureFilterValidation::normalizedExpression),
                    field("message", &CaptureFilterValidation::message));

namespace {

// Indexed by the variant's alternative index, so the names must stay in the order manual, packet
// count, duration.
constexpr std::array<std::string_view, 3> kStopCaseNames = {"manual", "packetCount",
                                                           "durationMilliseconds"};

}  // namespace

// Writes one key, the case name, holding an object with the payload under "_0": packetCount(100)
// gives {"packetCount": {"_0": 100}}, and manual gives {"manual": {}}.
void JSONCoding<CaptureStopCondition>::encode(JSON& out, const CaptureStopCondition& value) {
  using Stop = CaptureStopCondition;
  JSON payload = JSON::object();
  if (const auto* count = std::get_if<Stop::PacketCount>(&value.condition)) {
    payload["_0"] = count->count;
  } else if (const auto* duration = std::get_if<Stop::DurationMilliseconds>(&value.condition)) {
    payload["_0"] = duration->milliseconds;
  }
  out[std::string(kStopCaseNames[value.condition.index()])] = std::move(payload);
}

// Exactly one of the case names must be present; other keys are not counted.
Decoded<CaptureStopCondition> JSONCoding<CaptureStopCondition>::decode(const JSON& in,
                                                                       const CodingPath& at) {
  using Kind = DecodeError::Kind;
  // With more than one case name present caseIndex would only hold the last, so any count other
  // than one fails.
  std::size_t found = 0;
  std::size_t caseIndex = 0;
  for (std::size_t i = 0; i < kStopCaseNames.size(); ++i) {
    if (in.contains(kStopCaseNames[i])) {
      ++found;
      caseIndex = i;
    }
  }
  if (found != 1) {
    return std::unexpected(
        decodeFailure(Kind::typeMismatch, at, "Invalid number of keys found, expected one."));
  }
  const std::string_view name = kStopCaseNames[caseIndex];
  const CodingPath inner = at.child(name);
  const JSON& payload = in.at(std::string(name));
  // The payload must be an object even for manual, whose contents are then ignored.
  if (!payload.is_object()) {
    return std::unexpected(decodeFailure(
        Kind::typeMismatch, inner,
        "Expected an object but found " + std::string(payload.type_name()) + "."));
  }
  if (caseIndex == 0) return CaptureStopCondition::manual();
  ObjectDecoder d(payload, inner);
  // Both valued cases read an unsigned 64-bit "_0", required, so a payload without it fails.
  const auto value = d.required<std::uint64_t>("_0");
  if (d.failed()) return d.failure();
  return caseIndex == 1 ? CaptureStopCondition::packetCount(*value)
                        : CaptureStopCondition::durationMilliseconds(*value);
}

VANTLER_JSON_TEXT(CaptureStopCondition);

VANTLER_JSON_RECORD(CaptureFileWriting,
                    field("mode", &CaptureFileWriting::mode),
                    field("directoryURL", &CaptureFileWriting::directoryURL),
                    field("fileNameStem", &CaptureFileWriting::fileNameStem),
                    field("format", &CaptureFileWriting::format),
                    field("maxFileSizeBytes", &CaptureFileWriting::maxFileSizeBytes),
                    field("ringFileCount", &CaptureFileWriting::ringFileCount));

VANTLER_JSON_RECORD(CaptureOptions,
                    field("promiscuousMode", &CaptureOptions::promiscuousMode),
                    field("snapshotLength", &CaptureOptions::snapshotLength),
                    field("kernelBufferSizeBytes", &CaptureOptions::kernelBufferSizeBytes),
                    field("readTimeoutMilliseconds", &CaptureOptions::readTimeoutMilliseconds),
                    field("captureFilterExpression", &CaptureOptions::captureFilterExpression),
                    field("stopCondition", &CaptureOptions::stopCondition),
                    field("fileWriting", &CaptureOptions::fileWriting));

VANTLER_JSON_TEXT(CaptureFilterValidation::Disposition);
VANTLER_JSON_TEXT(CaptureFileWriting::Mode);

}  // namespace vantler

// The case index is combined first, so packetCount(5) and durationMilliseconds(5) feed different
// inputs to the hasher.
std::size_t std::hash<vantler::CaptureStopCondition>::operator()(
    const vantler::CaptureStopCondition& c) const noexcept {
  using Stop = vantler::CaptureStopCondition;
  vantler::Hasher h;
  h.combine(c.condition.index());
  if (const auto* count = std::get_if<Stop::PacketCount>(&c.condition)) {
    h.combine(std::hash<std::uint64_t>{}(count->count));
  } else if (const auto* duration = std::get_if<Stop::DurationMilliseconds>(&c.condition)) {
    h.combine(std::hash<std::uint64_t>{}(duration->milliseconds));
  }
  return h.finalize();
}
