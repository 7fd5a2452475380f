/*
 * Serializes records and decryption secrets into a little-endian pcapng stream with one section.
 * write emits the section header, then one block per secret, then one interface block per distinct
 * InterfaceKey, then one enhanced packet block per record. Interface keys are collected in
 * first-seen order, and a packet's interface number is its key's index in that list, so
 * interfaceKeyOf must give the same key for a record in both passes. The first refusal or failed
 * write ends the whole write and is returned.
 */
#include "Vantler/CaptureFiles/PcapNGFileWriter.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"
#include "Vantler/CaptureFiles/TextStyleMarker.hpp"

namespace vantler {
namespace {

using Key = PcapNGWriter::InterfaceKey;

// Hashes every field that the defaulted operator== compares, so equal keys share a bucket; section
// number and interface ID are first packed into one 64-bit value.
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(k.sectionNumber) << 32) | k.interfaceID);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::int32_t>{}(k.linkLayerType));
    mix(std::hash<std::optional<std::string>>{}(k.name));
    mix(std::hash<std::optional<std::string>>{}(k.description));
    mix(std::hash<std::uint8_t>{}(k.timestampResolution));
    mix(std::hash<std::int64_t>{}(k.timestampOffsetSeconds));
    return h;
  }
};

// Largest body whose block total, body plus 12 bytes of type and two length fields, still fits 32
// bits: 0xFFFFFFF3 + 12 = 0xFFFFFFFF. Packet bodies are refused at maximumPacketBody or above,
// which is the same limit.
constexpr std::uint64_t maximumBlockBody = 0xFFFFFFF3;
constexpr std::uint64_t maximumPacketBody = 0xFFFFFFF4;

void appendEndOfOptions(std::vector<std::uint8_t>& body) { appendLittleEndian<std::uint32_t>(body, 0); }

// The total length goes both before and after the body; the first failed write is returned and
// later parts are not written.
CaptureWriteResult writeBlock(std::uint32_t type, const std::vector<std::uint8_t>& body, CaptureFileOutput& out) {
  if (body.size() > maximumBlockBody) return refuseToWrite("A PCAPNG block is too large.");
  const auto total = static_cast<std::uint32_t>(body.size() + 12);
  std::vector<std::uint8_t> head;
  appendLittleEndian<std::uint32_t>(head, type);
  appendLittleEndian<std::uint32_t>(head, total);
  std::vector<std::uint8_t> tail;
  appendLittleEndian<std::uint32_t>(tail, total);
  if (auto w = out.writeAll(head); !w) return w;
  if (auto w = out.writeAll(body); !w) return w;
  return out.writeAll(tail);
}

// A raw timestamp read from a pcapng file is reused as is. Otherwise seconds become units of the
// key's resolution, whose low seven bits are the exponent and whose high bit picks base 2 over 10.
// For example, resolution 6 with 1.5 s and offset 0 gives 1500000; resolution 0x89 gives 1.5 × 512
// = 768.
std::optional<std::uint64_t> packetTimestamp(const NativePacketRecord& record, const Key& key) {
  if (record.pcapNGTimestampRawValue) return record.pcapNGTimestampRawValue;
  const int exponent = key.timestampResolution & 0x7F;
  const double unit = (key.timestampResolution & 0x80) ? std::ldexp(1.0, exponent) : std::pow(10.0, exponent);
  const double value = (record.timestamp.secondsSince1970 - static_cast<double>(key.timestampOffsetSeconds)) * unit;
  // NaN, negative values and values of 2^64 or more do not fit the 64-bit field, so they are
  // refused rather than wrapped.
  if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(std::round(value));
}

}  // namespace

// A missing name falls back to interfaceIdentifier, and a missing resolution becomes 6, the
// microsecond default.
Key interfaceKeyOf(const NativePacketRecord& record) {
  return Key{record.sectionNumber,
             record.interfaceID,
             record.linkLayerType,
             record.interfaceName ? record.interfaceName : record.interfaceIdentifier,
             record.interfaceDescription,
             record.pcapNGTimestampResolution.value_or(6),
             record.pcapNGTimestampOffsetSeconds};
}

// With no records, the file still gets one interface block, for defaultKey.
std::vector<Key> collectInterfaceKeys(const Key& defaultKey, std::span<const NativePacketRecord> records) {
  if (records.empty()) return {defaultKey};
  std::vector<Key> keys;
  std::unordered_map<Key, std::size_t, KeyHash> seen;
  for (const auto& record : records) {
    auto key = interfaceKeyOf(record);
    if (seen.emplace(key, keys.size()).second) keys.push_back(std::move(key));
  }
  return keys;
}

// The 16-bit length field caps a value at 65535 bytes, and the value is zero-filled to four bytes:
// 5 bytes get 3 bytes of fill.
CaptureWriteResult appendPcapNGOption(std::uint16_t code, CaptureBytes value, std::vector<std::uint8_t>& body) {
  if (value.size() >= 65536) return refuseToWrite("A PCAPNG interface option is too large.");
  appendLittleEndian<std::uint16_t>(body, code);
  appendLittleEndian<std::uint16_t>(body, static_cast<std::uint16_t>(value.size()));
  appendBytes(body, value);
  body.insert(body.end(), paddingToFour(value.size()), 0);
  return {};
}

CaptureWriteResult PcapNGWriter::write(CaptureFileOutput& out) const {
  std::vector<std::uint8_t> body;
  // Section header body: byte-order magic, version 1.0, and section length -1, meaning not given.
  appendLittleEndian<std::uint32_t>(body, 0x1A2B3C4D);
  appendLittleEndian<std::uint16_t>(body, 1);
  appendLittleEndian<std::uint16_t>(body, 0);
  appendLittleEndian<std::int64_t>(body, -1);
  if (auto w = appendPcapNGOption(4, textBytes("Netloom"), body); !w) return w;
  appendEndOfOptions(body);
  if (auto w = writeBlock(pcapNGSectionHeaderType, body, out); !w) return w;

  for (const auto& secret : decryptionSecrets) {
    // Its length field has 32 bits; the block check below would refuse it too, after a copy.
    if (secret.data.size() > std::numeric_limits<std::uint32_t>::max()) return refuseToWrite("A PCAPNG block is too large.");
    body.clear();
    appendLittleEndian<std::uint32_t>(body, secret.type);
    appendLittleEndian<std::uint32_t>(body, static_cast<std::uint32_t>(secret.data.size()));
    appendBytes(body, secret.data);
    body.insert(body.end(), paddingToFour(secret.data.size()), 0);
    if (auto w = writeBlock(pcapNGDecryptionSecretsBlockType, body, out); !w) return w;
  }

  // numbers gives each key's index, which is the interface ID written in packet blocks; longest
  // holds the largest captured length per interface.
  const auto keys = collectInterfaceKeys(Key{}, records);
  std::unordered_map<Key, std::uint32_t, KeyHash> numbers;
  std::vector<std::size_t> longest(keys.size(), 0);
  for (std::size_t i = 0; i < keys.size(); ++i) numbers.emplace(keys[i], static_cast<std::uint32_t>(i));
  for (const auto& record : records) {
    if (auto found = numbers.find(interfaceKeyOf(record)); found != numbers.end()) {
      longest[found->second] = std::max(longest[found->second], record.rawBytes.size());
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& key = keys[i];
    // The link type field has 16 bits.
    if (key.linkLayerType < 0 || key.linkLayerType > 65535) {
      return refuseToWrite("Interface " + std::to_string(key.interfaceID) +
                    " has a link-layer type that PCAPNG cannot represent.");
    }
    body.clear();
    appendLittleEndian<std::uint16_t>(body, static_cast<std::uint16_t>(key.linkLayerType));
    appendLittleEndian<std::uint16_t>(body, 0);
    // libpcap refuses packets longer than the snapshot length, so it covers the longest one.
    appendLittleEndian<std::uint32_t>(
        body, static_cast<std::uint32_t>(std::clamp<std::size_t>(longest[i], 65535, 0xFFFFFFFF)));
    // Empty names and descriptions are left out, not written as zero-length options.
    if (key.name && !key.name->empty()) {
      if (auto w = appendPcapNGOption(2, textBytes(*key.name), body); !w) return w;
    }
    if (key.description && !key.description->empty()) {
      if (auto w = appendPcapNGOption(3, textBytes(*key.description), body); !w) return w;
    }
    // The resolution option is always written, even at 6; the offset option is written only when
    // it is non-zero.
    const std::uint8_t resolution = key.timestampResolution;
    if (auto w = appendPcapNGOption(9, CaptureBytes(&resolution, 1), body); !w) return w;
    if (key.timestampOffsetSeconds != 0) {
      std::vector<std::uint8_t> offset;
      appendLittleEndian<std::int64_t>(offset, key.timestampOffsetSeconds);
      if (auto w = appendPcapNGOption(14, offset, body); !w) return w;
    }
    appendEndOfOptions(body);
    if (auto w = writeBlock(pcapNGInterfaceBlockType, body, out); !w) return w;
  }

  static constexpr std::uint8_t zeros[3] = {0, 0, 0};
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> options;
  for (const auto& record : records) {
    const auto id = std::to_string(record.identifier);
    const auto number = numbers.find(interfaceKeyOf(record));
    if (number == numbers.end()) return refuseToWrite("Packet " + id + " references an unknown interface.");
    const std::uint64_t captured = record.rawBytes.size();
    const std::size_t fill = paddingToFour(captured);
    // 0xFFFFFFDB leaves room for 20 fixed bytes, at least 4 bytes of end-of-options and 12 bytes
    // of framing: 0xFFFFFFDB + 36 = 0xFFFFFFFF. fill is subtracted first so that the sum cannot
    // wrap.
    if (captured > 0xFFFFFFDBULL - fill || record.originalLength < 0 || record.originalLength > 0xFFFFFFFFLL) {
      return refuseToWrite("Packet " + id + " is too large for PCAPNG.");
    }
    const auto timestamp = packetTimestamp(record, number->first);
    if (!timestamp) return refuseToWrite("Packet " + id + " has a timestamp that PCAPNG cannot represent.");
    options.clear();
    // The comment carries the text-style marker line when the style is not plain.
    if (auto comment = encodeCommentWithTextStyle(record.packetComment, record.textStyle)) {
      if (auto w = appendPcapNGOption(1, textBytes(*comment), options); !w) return w;
    }
    appendEndOfOptions(options);
    // The 20 bytes are interface ID, two timestamp halves, and captured and original lengths; a
    // long comment can still cross the limit here.
    const std::uint64_t bodyLength = 20 + captured + fill + options.size();
    if (bodyLength >= maximumPacketBody) return refuseToWrite("Packet " + id + " metadata is too large for PCAPNG.");
    const auto total = static_cast<std::uint32_t>(bodyLength + 12);
    head.clear();
    appendLittleEndian<std::uint32_t>(head, pcapNGEnhancedPacketBlockType);
    appendLittleEndian<std::uint32_t>(head, total);
    appendLittleEndian<std::uint32_t>(head, number->second);
    appendLittleEndian<std::uint32_t>(head, static_cast<std::uint32_t>(*timestamp >> 32));
    appendLittleEndian<std::uint32_t>(head, static_cast<std::uint32_t>(*timestamp));
    appendLittleEndian<std::uint32_t>(head, static_cast<std::uint32_t>(captured));
    appendLittleEndian<std::uint32_t>(head, static_cast<std::uint32_t>(record.originalLength));
    // The packet goes out in pieces that add up to total, without copying its bytes into a block
    // buffer.
    if (auto w = out.writeAll(head); !w) return w;
    if (auto w = out.writeAll(record.rawBytes.span()); !w) return w;
    if (fill > 0) {
      if (auto w = out.writeAll(CaptureBytes(zeros, fill)); !w) return w;
    }
    // The trailing total rides at the end of the options buffer, so both go out in one write.
    appendLittleEndian<std::uint32_t>(options, total);
    if (auto w = out.writeAll(options); !w) return w;
  }
  return {};
}

}  // namespace vantler
