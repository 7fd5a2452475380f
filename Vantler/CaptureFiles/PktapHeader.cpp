/*
 * Parses the process-metadata header that PKTAP frames carry in front of the inner frame, unwraps
 * such frames, and caches metadata objects made from headers. parsePKTAPHeader checks the length
 * field, then reads each field through the bounds-checked readers and only from within that
 * length. makeLiveCaptureFrame drops the header bytes and keeps the parsed header beside the inner
 * frame. The cache maps a header's process and direction to one shared metadata object per
 * distinct key.
 */
#include "Vantler/CaptureFiles/PktapHeader.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {
namespace {

// At least 12 bytes, enough for the length itself and the inner link type at offset 8.
constexpr std::size_t kMinimumLength = 12;
constexpr std::size_t kMaximumLength = 4096;

// Header fields: offsets and sizes of the Darwin packet tap header.
constexpr std::size_t kLinkTypeOffset = 8;
constexpr std::size_t kInterfaceNameOffset = 12;
constexpr std::size_t kInterfaceNameSize = 24;
constexpr std::size_t kFlagsOffset = 36;
constexpr std::size_t kProcessIDOffset = 52;
constexpr std::size_t kProcessNameOffset = 56;
constexpr std::size_t kEffectiveProcessIDOffset = 84;
constexpr std::size_t kEffectiveProcessNameOffset = 88;
constexpr std::size_t kProcessNameSize = 17;

// The same four bytes are reinterpreted as signed, so a set top bit becomes negative and fails the
// > 0 checks below.
std::optional<std::int32_t> readSigned(std::span<const std::uint8_t> header, std::size_t offset) {
  const auto raw = readHeaderUInt32(header, offset);
  if (!raw) return std::nullopt;
  return static_cast<std::int32_t>(*raw);
}

}  // namespace

std::optional<std::uint32_t> readHeaderUInt32(std::span<const std::uint8_t> header,
                                              std::size_t offset) {
  // Compared this way rather than as offset + 4 so that a huge offset cannot wrap; with size 10
  // and offset 8 only 2 bytes remain, giving nothing.
  if (offset > header.size() || header.size() - offset < 4) return std::nullopt;
  const auto* p = header.data() + offset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::optional<std::string> readHeaderCString(std::span<const std::uint8_t> header,
                                             std::size_t offset, std::size_t maximumLength) {
  if (offset >= header.size()) return std::nullopt;
  // The window is maximumLength bytes or what remains of the header; with no zero byte, the whole
  // window is the text.
  auto field = header.subspan(offset, std::min(maximumLength, header.size() - offset));
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  field = field.first(static_cast<std::size_t>(end - field.begin()));
  if (field.empty()) return std::nullopt;
  return sanitizedUTF8(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
}

std::optional<PKTAPHeader> parsePKTAPHeader(std::span<const std::uint8_t> bytes) {
  const auto length = readHeaderUInt32(bytes, 0);
  const auto innerLinkType = readHeaderUInt32(bytes, kLinkTypeOffset);
  if (!length || !innerLinkType) return std::nullopt;
  // The length must also fit the bytes, since first() below relies on it.
  if (*length < kMinimumLength || *length > kMaximumLength || *length > bytes.size()) {
    return std::nullopt;
  }
  // Later reads see only the header's own length, so fields past it read as absent: with length 40
  // the flags at 36 fit, but neither process ID does.
  const auto header = bytes.first(*length);

  PKTAPHeader parsed;
  parsed.length = *length;
  parsed.innerLinkType = static_cast<std::int32_t>(*innerLinkType);
  parsed.deviceInterfaceName = readHeaderCString(header, kInterfaceNameOffset, kInterfaceNameSize);
  parsed.flags = readHeaderUInt32(header, kFlagsOffset).value_or(0);

  const auto effectiveID = readSigned(header, kEffectiveProcessIDOffset);
  auto effectiveName = readHeaderCString(header, kEffectiveProcessNameOffset, kProcessNameSize);
  const auto processID = readSigned(header, kProcessIDOffset);
  auto processName = readHeaderCString(header, kProcessNameOffset, kProcessNameSize);
  // The effective process wins when its ID is positive and it has a name; otherwise the plain
  // process under the same rule; otherwise both stay empty.
  if (effectiveID && *effectiveID > 0 && effectiveName) {
    parsed.processID = effectiveID;
    parsed.processName = std::move(effectiveName);
  } else if (processID && *processID > 0 && processName) {
    parsed.processID = processID;
    parsed.processName = std::move(processName);
  }
  return parsed;
}

LiveCaptureFrame makeLiveCaptureFrame(std::vector<std::uint8_t> bytes, std::int64_t originalLength,
                                      std::int32_t linkType) {
  // Non-PKTAP link types, and PKTAP bytes that fail to parse, come back unchanged with no header.
  if (linkType != kPktapLinkType) return {std::move(bytes), originalLength, linkType, std::nullopt};
  auto header = parsePKTAPHeader(bytes);
  if (!header) return {std::move(bytes), originalLength, linkType, std::nullopt};
  const auto headerLength = static_cast<std::size_t>(header->length);
  std::vector<std::uint8_t> inner(bytes.begin() + static_cast<std::ptrdiff_t>(headerLength),
                                  bytes.end());
  // The original length minus the header, floored at zero: 30 with a 40-byte header gives 0, not
  // -10.
  const std::int64_t innerLength = std::max<std::int64_t>(originalLength - header->length, 0);
  const std::int32_t innerLinkType = header->innerLinkType;
  return {std::move(inner), innerLength, innerLinkType, std::move(header)};
}

// Hashes the same three fields that Key compares; an absent direction adds 0.
std::size_t NativeRemoteCaptureMetadataCache::KeyHash::operator()(const Key& key) const noexcept {
  Hasher hasher;
  FieldOps<std::optional<std::int32_t>>::hash(hasher, key.processID);
  FieldOps<std::optional<std::string>>::hash(hasher, key.processName);
  // A direction hashes as its raw text.
  hasher.combine(key.direction ? std::hash<std::string_view>{}(rawValue(*key.direction)) : 0);
  return hasher.finalize();
}

std::shared_ptr<const NativeRemoteCaptureMetadata>
NativeRemoteCaptureMetadataCache::remoteMetadataForHeader(const PKTAPHeader& header) {
  // The direction comes from the header flags, so one process in two directions gets two objects.
  Key key{header.processID, header.processName, packetDirectionFromHeaderFlags(header.flags)};
  if (auto found = objects.find(key); found != objects.end()) return found->second;
  // When full, every entry is dropped rather than one; objects already returned stay alive through
  // their shared pointers.
  if (objects.size() >= kCapacity) objects.clear();
  auto metadata = NativeRemoteCaptureMetadata::fromProcessHeader(header.processID,
                                                                 header.processName, header.flags);
  objects.emplace(std::move(key), metadata);
  return metadata;
}

}  // namespace vantler
