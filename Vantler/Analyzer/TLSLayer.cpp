/*
 * Decodes the first TLS record at the start of a TCP payload into row text, a protocol name, an
 * optional server name and, when the context builds details, a node tree. analyzeTLSRecord checks
 * the 5-byte record header and passes handshake records to analyzeTLSHandshakes. That function
 * walks each handshake message and sends client and server hellos to their parsers, which share
 * walkTLSHelloExtensions to pull out the server name and supported versions. Offsets inside the
 * parsers index the record's payload span, and `base` is added only where a node needs a frame
 * range.
 */
#include "Vantler/Analyzer/TLSLayer.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {
namespace {

std::optional<std::uint16_t> readPayloadUInt16(std::span<const std::uint8_t> payload,
                                               std::int64_t index) {
  return ByteReader(payload).readUInt16BigEndian(index);
}

// Joins one byte shifted up 16 bits with the following big-endian 16-bit value, so bytes 00 01 02
// give 0x000102 = 258; absent if either read fails.
std::optional<std::uint32_t> readPayloadUInt24(std::span<const std::uint8_t> payload,
                                               std::int64_t index) {
  const ByteReader reader(payload);
  const auto high = reader.readUInt8(index);
  const auto low = reader.readUInt16BigEndian(index + 1);
  if (!high || !low) return std::nullopt;
  return (std::uint32_t{*high} << 16) | *low;
}

// Yields 0 where the reader gives no byte, so a length byte read past the end counts as an empty
// field.
std::uint8_t byteAt(std::span<const std::uint8_t> payload, std::int64_t index) {
  return ByteReader(payload).readUInt8(index).value_or(0);
}

// The name followed by the hex value in parentheses; an unnamed value prints the hex form twice,
// since tlsVersionName falls back to it.
std::string versionText(std::uint16_t version) {
  return tlsVersionName(version) + " (" + formatHex16(version) + ")";
}

// Comma-separated names in list order; an empty list gives empty text.
std::string joinedVersions(const std::vector<std::uint16_t>& versions) {
  std::string text;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (i != 0) text += ", ";
    text += tlsVersionName(versions[i]);
  }
  return text;
}

// The server name list of one server_name extension; the first usable host name, if any.
std::optional<std::string> serverNameFrom(std::span<const std::uint8_t> payload,
                                          std::int64_t dataStart, std::int64_t dataEnd) {
  // Skips the 2-byte list length, whose value is not used: only `dataEnd` bounds the walk. Each
  // entry is a type byte, a 2-byte length and the name.
  std::int64_t entry = dataStart + 2;
  while (entry + 3 <= dataEnd) {
    const std::uint8_t nameType = payload[static_cast<std::size_t>(entry)];
    const std::int64_t nameLength = readPayloadUInt16(payload, entry + 1).value_or(0);
    const std::int64_t nameStart = entry + 3;
    const std::int64_t nameEnd = nameStart + nameLength;
    // Only type 0 entries whose name fits inside the extension are read; other entries are stepped
    // over by their declared length.
    if (nameType == 0 && nameEnd <= dataEnd) {
      const std::string_view raw(reinterpret_cast<const char*>(payload.data() + nameStart),
                                 static_cast<std::size_t>(nameLength));
      // A name that is not valid UTF-8, or is empty after trimming, is skipped and the walk moves
      // on to the next entry.
      if (isValidUTF8(raw)) {
        const std::string_view name = trimmed(raw);
        if (!name.empty()) return std::string(name);
      }
    }
    // Each entry advances by at least 3 bytes, so a zero-length name cannot stall the loop; an
    // overlong length pushes `entry` past `dataEnd` and ends it.
    entry = nameEnd;
  }
  return std::nullopt;
}

// The highest listed version from TLS 1.0 to 1.3, else the first listed value.
std::optional<std::uint16_t> clientVersionOf(const std::vector<std::uint16_t>& versions) {
  // For {0x0a0a, 0x0304, 0x0303} the result is 0x0304; values outside 0x0301 to 0x0304 never beat
  // a listed TLS version.
  std::optional<std::uint16_t> best;
  for (const auto version : versions)
    if (version >= 0x0301 && version <= 0x0304 && (!best || version > *best)) best = version;
  // With nothing in range, as for {0x7f17}, the first entry is reported unchanged; an empty list
  // gives no version.
  if (!best && !versions.empty()) best = versions.front();
  return best;
}

// Where a hello's cipher field starts: after version, random and the session id; absent when
// the session id length byte lies at or past the message end.
std::optional<std::int64_t> fieldAfterSessionID(std::span<const std::uint8_t> payload,
                                                std::int64_t bodyStart, std::int64_t messageEnd) {
  // `bodyStart` is the handshake body: 2 version bytes and a 32-byte random put the session id
  // length byte at offset 34, so a 32-byte session id gives bodyStart + 67.
  const std::int64_t p = bodyStart + 34;
  if (p >= messageEnd) return std::nullopt;
  return p + 1 + byteAt(payload, p);
}

void appendExtensionNodes(const TLSHelloExtensions& extensions, const std::string& prefix,
                          bool includesServerName, std::vector<PacketDetailNode>& nodes) {
  // The count node is always added; the server name is added only when the caller asks for it and
  // one was found, and the versions only when supported_versions yielded some.
  nodes.push_back(PacketBuildContext::unrangedFieldNode(prefix + ".extensionCount", "Extensions",
                                                        "tls.handshake.extensions",
                                                        std::to_string(extensions.count)));
  if (includesServerName && extensions.serverName) {
    nodes.push_back(PacketBuildContext::unrangedFieldNode(prefix + ".sni", "Server Name Indication",
                                                          "tls.handshake.extensions_server_name",
                                                          *extensions.serverName));
  }
  if (!extensions.supportedVersions.empty()) {
    nodes.push_back(
        PacketBuildContext::unrangedFieldNode(prefix + ".supportedVersions", "Supported Versions",
                                              "tls.handshake.extensions.supported_versions",
                                              joinedVersions(extensions.supportedVersions)));
  }
}

}  // namespace

namespace {

// The record types the layer accepts (20 to 23) have names; no other reaches the row text.
std::string_view knownContentTypeName(std::uint8_t type) {
  switch (type) {
    case 20:
      return "Change Cipher Spec";
    case 21:
      return "Alert";
    case 22:
      return "Handshake";
    case 23:
      return "Application Data";
    default:
      return {};
  }
}

}  // namespace

// A type without a name reads as its decimal number, e.g. 5 gives "5".
std::string tlsContentTypeName(std::uint8_t type) {
  const std::string_view name = knownContentTypeName(type);
  return name.empty() ? std::to_string(type) : std::string(name);
}

// Only 0x0301 to 0x0304 have names; any other value returns the formatHex16 text.
std::string tlsVersionName(std::uint16_t version) {
  switch (version) {
    case 0x0301:
      return "TLSv1.0";
    case 0x0302:
      return "TLSv1.1";
    case 0x0303:
      return "TLSv1.2";
    case 0x0304:
      return "TLSv1.3";
    default:
      return formatHex16(version);
  }
}

// Names the listed handshake types; any other, e.g. 3, returns its decimal number.
std::string tlsHandshakeTypeName(std::uint8_t type) {
  switch (type) {
    case 0:
      return "Hello Request";
    case 1:
      return "Client Hello";
    case 2:
      return "Server Hello";
    case 4:
      return "New Session Ticket";
    case 8:
      return "Encrypted Extensions";
    case 11:
      return "Certificate";
    case 12:
      return "Server Key Exchange";
    case 13:
      return "Certificate Request";
    case 14:
      return "Server Hello Done";
    case 15:
      return "Certificate Verify";
    case 16:
      return "Client Key Exchange";
    case 20:
      return "Finished";
    default:
      return std::to_string(type);
  }
}

// `e` indexes the 2-byte length of the extensions block. The block end is cut back to
// `messageEnd`, and a block with fewer than 4 bytes after its length field yields no extensions at
// all.
TLSHelloExtensions walkTLSHelloExtensions(std::span<const std::uint8_t> payload, std::int64_t e,
                                          std::int64_t messageEnd) {
  TLSHelloExtensions result;
  if (e + 2 > messageEnd) return result;
  const auto blockLength = readPayloadUInt16(payload, e);
  if (!blockLength) return result;
  const std::int64_t blockEnd = std::min<std::int64_t>(messageEnd, e + 2 + *blockLength);
  if (blockEnd < e + 6) return result;
  std::int64_t header = e + 2;
  // Each header is a 2-byte type and a 2-byte length. The data end is clamped to the block, but
  // the next header starts at the declared end, so an extension that overruns the block ends the
  // walk.
  while (header + 4 <= blockEnd) {
    const std::uint16_t type = readPayloadUInt16(payload, header).value_or(0);
    const auto length = readPayloadUInt16(payload, header + 2);
    const std::int64_t dataStart = header + 4;
    const std::int64_t declaredEnd = length ? dataStart + *length : dataStart;
    const std::int64_t dataEnd = std::min(declaredEnd, blockEnd);
    // Every header read is counted, including a truncated last one.
    ++result.count;
    // Type 43 is supported_versions. Two data bytes are one selected version; otherwise a 1-byte
    // list length, cut to the bytes present, precedes 2-byte versions.
    if (type == 43) {
      const std::int64_t dataLength = dataEnd - dataStart;
      if (dataLength == 2) {
        result.supportedVersions = {*readPayloadUInt16(payload, dataStart)};
      } else if (dataLength > 0) {
        const std::int64_t listLength =
            std::min<std::int64_t>(payload[static_cast<std::size_t>(dataStart)], dataLength - 1);
        std::vector<std::uint16_t> versions;
        for (std::int64_t i = 0; i + 2 <= listLength; i += 2)
          versions.push_back(*readPayloadUInt16(payload, dataStart + 1 + i));
        result.supportedVersions = std::move(versions);
      }
    } else if (type == 0 && !result.serverName) {
      result.serverName = serverNameFrom(payload, dataStart, dataEnd);
    }
    header = declaredEnd;
  }
  return result;
}

TLSHelloResult parseTLSClientHello(std::span<const std::uint8_t> payload, std::int64_t b,
                                   std::int64_t messageEnd, const std::string& prefix,
                                   bool buildsNodes) {
  TLSHelloResult result;
  const auto c = fieldAfterSessionID(payload, b, messageEnd);
  // After the session id come a 2-byte cipher suite length, the suites, a 1-byte compression
  // method count with its methods, then the extensions; without a whole cipher length field
  // nothing is reported.
  if (!c || *c + 2 > messageEnd) return result;
  // Each suite is 2 bytes, so a length of 34 reports 17 suites.
  const std::int64_t suitesLength = readPayloadUInt16(payload, *c).value_or(0);
  if (buildsNodes) {
    result.nodes.push_back(PacketBuildContext::unrangedFieldNode(
        prefix + ".cipherSuiteCount", "Cipher Suites", "tls.handshake.ciphersuites",
        std::to_string(suitesLength / 2)));
  }
  const std::int64_t compression = *c + 2 + suitesLength;
  // When the compression field lies at or past the message end, only the suite count is reported:
  // no server name and no version.
  if (compression >= messageEnd) return result;
  const std::int64_t extensionsField = compression + 1 + byteAt(payload, compression);
  const auto extensions = walkTLSHelloExtensions(payload, extensionsField, messageEnd);
  if (buildsNodes) appendExtensionNodes(extensions, prefix, true, result.nodes);
  result.serverName = extensions.serverName;
  // Without supported_versions no version is reported here, so the record version stays in use.
  result.version = clientVersionOf(extensions.supportedVersions);
  return result;
}

TLSHelloResult parseTLSServerHello(std::span<const std::uint8_t> payload, std::int64_t b,
                                   std::int64_t messageEnd, const std::string& prefix,
                                   bool buildsNodes) {
  TLSHelloResult result;
  const auto c = fieldAfterSessionID(payload, b, messageEnd);
  // A server hello has one 2-byte cipher suite and one compression byte after the session id, so
  // its extensions begin at c + 3, and both fields must fit in the message.
  if (!c || *c + 3 > messageEnd) return result;
  if (buildsNodes) {
    result.nodes.push_back(PacketBuildContext::unrangedFieldNode(
        prefix + ".cipherSuite", "Cipher Suite", "tls.handshake.ciphersuite",
        formatHex16(readPayloadUInt16(payload, *c).value_or(0))));
  }
  const auto extensions = walkTLSHelloExtensions(payload, *c + 3, messageEnd);
  if (buildsNodes) appendExtensionNodes(extensions, prefix, false, result.nodes);
  // The first listed version is taken; the 2-byte form holds exactly one. A server hello never
  // reports a server name.
  if (!extensions.supportedVersions.empty()) result.version = extensions.supportedVersions.front();
  return result;
}

TLSHandshakeWalk analyzeTLSHandshakes(const PacketBuildContext& context,
                                      std::span<const std::uint8_t> payload,
                                      std::int64_t recordLength, std::int64_t base) {
  TLSHandshakeWalk walk;
  std::vector<PacketDetailNode> messages;
  // Clamped to the payload, so a record claiming more than was captured is walked only over the
  // bytes present.
  const std::int64_t recordEnd =
      std::min<std::int64_t>(recordLength + 5, static_cast<std::int64_t>(payload.size()));
  // 9 bytes are the 5-byte record header plus one whole 4-byte message header; message 0 starts at
  // index 5 with a type byte and a 24-bit length.
  if (recordEnd >= 9) {
    std::int64_t m = 5;
    for (std::int64_t i = 0;; ++i) {
      const std::uint8_t type = payload[static_cast<std::size_t>(m)];
      const std::int64_t length = readPayloadUInt24(payload, m + 1).value_or(0);
      // The message end is cut at the record end, so a message running past the record is parsed
      // over its first part only.
      const std::int64_t messageEnd = std::min(recordEnd, m + 4 + length);
      // The 2-byte hello version must be present before either hello parser runs.
      const bool hasVersion = m + 6 <= messageEnd;
      const bool details = context.buildsDetails();
      // The prefix numbers messages within the record, e.g. tls.handshake.0; without details it
      // stays empty and the parsers build no nodes.
      const std::string prefix = details ? "tls.handshake." + std::to_string(i) : std::string();
      std::optional<TLSHelloResult> hello;
      if (hasVersion && type == 2)
        hello = parseTLSServerHello(payload, m + 4, messageEnd, prefix, details);
      if (hasVersion && type == 1)
        hello = parseTLSClientHello(payload, m + 4, messageEnd, prefix, details);
      if (hello) {
        // The first server name found is kept, while the version of the last hello that reported
        // one wins.
        if (!walk.serverName && hello->serverName) walk.serverName = hello->serverName;
        if (hello->version) walk.negotiatedVersion = hello->version;
      }
      std::string typeName = tlsHandshakeTypeName(type);
      if (details) {
        std::vector<PacketDetailNode> children;
        children.push_back(context.fieldNode(prefix + ".type", "Handshake Type",
                                             "tls.handshake.type",
                                             typeName + " (" + std::to_string(type) + ")",
                                             base + m, 1));
        children.push_back(context.fieldNode(prefix + ".length", "Length", "tls.handshake.length",
                                             std::to_string(length) + " bytes", base + m + 1, 3));
        // Complete is "No" when the declared length runs past the record end, e.g. a length of 300
        // when only 100 body bytes remain in the record.
        children.push_back(PacketBuildContext::unrangedFieldNode(
            prefix + ".complete", "Complete", "tls.handshake.complete",
            m + 4 + length > recordEnd ? "No" : "Yes"));
        if (hasVersion) {
          const std::uint16_t version = *readPayloadUInt16(payload, m + 4);
          children.push_back(context.fieldNode(prefix + ".handshakeVersion", "Handshake Version",
                                               "tls.handshake.version", versionText(version),
                                               base + m + 4, 2));
        }
        if (hello) std::move(hello->nodes.begin(), hello->nodes.end(), std::back_inserter(children));
        messages.emplace_back(
            prefix, "Handshake Protocol: " + typeName, std::nullopt, "tls.handshake", typeName,
            std::nullopt, std::nullopt, PacketDetailNodeKind::field,
            PacketDetailNodeSeverity::normal,
            PacketBuildContext::frameRange(base + m, std::max<std::int64_t>(0, messageEnd - m)),
            std::nullopt, std::move(children));
      }
      // Type names are collected even without details, since they feed the row text.
      walk.messageTypeNames.push_back(std::move(typeName));
      // Steps by the declared length; the walk stops once fewer than 4 bytes remain for another
      // header, so a shorter tail is not reported.
      m += 4 + length;
      if (m + 4 > recordEnd) break;
    }
  }
  // Summary-only callers get names, server name and version, but no nodes.
  if (!context.buildsDetails()) return walk;
  walk.nodes.reserve(messages.size() + 1);
  // The count node comes first, then the message nodes in record order.
  walk.nodes.push_back(PacketBuildContext::unrangedFieldNode(
      "tls.handshake.count", "Handshake Message Count", "tls.handshake.count",
      std::to_string(messages.size())));
  std::move(messages.begin(), messages.end(), std::back_inserter(walk.nodes));
  return walk;
}

std::optional<TLSRecordResult> analyzeTLSRecord(const PacketBuildContext& context,
                                                std::span<const std::uint8_t> payload,
                                                std::int64_t base) {
  const auto size = static_cast<std::int64_t>(payload.size());
  // Decodes nothing unless a full 5-byte header of type 20 to 23 starts the payload and the whole
  // record body lies inside `payload`.
  if (size < 5) return std::nullopt;
  const std::uint8_t contentType = payload[0];
  if (contentType < 20 || contentType > 23) return std::nullopt;
  const std::uint16_t recordVersion = *readPayloadUInt16(payload, 1);
  const std::int64_t recordLength = *readPayloadUInt16(payload, 3);
  if (recordLength + 5 > size) return std::nullopt;

  const std::string_view contentName = knownContentTypeName(contentType);
  const bool details = context.buildsDetails();
  std::vector<PacketDetailNode> children;
  if (details) {
    children.push_back(
        context.fieldNode("tls.record.contentType", "Content Type", "tls.record.content_type",
                          std::string(contentName) + " (" + std::to_string(contentType) + ")",
                          base, 1));
    children.push_back(context.fieldNode("tls.record.version", "Version", "tls.record.version",
                                         versionText(recordVersion), base + 1, 2));
    children.push_back(context.fieldNode("tls.record.length", "Length", "tls.record.length",
                                         std::to_string(recordLength), base + 3, 2));
  }

  // The row's protocol starts as the record-header version and is replaced by any version a hello
  // reports.
  std::uint16_t version = recordVersion;
  std::vector<std::string> messageNames;
  std::optional<std::string> serverName;
  if (contentType == 22) {
    auto walk = analyzeTLSHandshakes(context, payload, recordLength, base);
    std::move(walk.nodes.begin(), walk.nodes.end(), std::back_inserter(children));
    if (walk.negotiatedVersion) version = *walk.negotiatedVersion;
    messageNames = std::move(walk.messageTypeNames);
    serverName = std::move(walk.serverName);
  } else if (details) {
    // Records of types 20, 21 and 23 are shown as opaque bytes, with at most the first 16 as a hex
    // preview.
    const std::int64_t preview = std::min<std::int64_t>(recordLength, 16);
    children.push_back(context.fieldNode("tls.appdata", "Encrypted Application Data",
                                         "tls.app_data", std::to_string(recordLength) + " bytes",
                                         base + 5, recordLength));
    children.push_back(
        context.fieldNode("tls.appdata.preview", "Encrypted Data Preview", "tls.app_data.preview",
                          context.reader().hexBytes(base + 5, preview), base + 5, preview));
  }

  std::string protocol = tlsVersionName(version);
  // Reserves the exact length: each message name adds 2 separator characters, either ": " or ", ".
  std::size_t infoLength = protocol.size() + 2 + contentName.size();
  for (const auto& name : messageNames) infoLength += 2 + name.size();
  std::string info;
  info.reserve(infoLength);
  info.append(protocol).append(", ").append(contentName);
  // With two messages the text reads e.g. "TLSv1.2, Handshake: Server Hello, Certificate".
  for (std::size_t i = 0; i < messageNames.size(); ++i)
    info.append(i == 0 ? ": " : ", ").append(messageNames[i]);
  std::optional<PacketDetailNode> node;
  if (details) {
    // The layer node covers the 5 header bytes plus the record body, as far as captured.
    node = PacketBuildContext::layerNode("tls", "Transport Layer Security", "tls", info, base,
                                         context.capturedLengthFrom(base, recordLength + 5),
                                         std::move(children));
  }
  return TLSRecordResult{std::move(node), std::move(info), std::move(protocol),
                         std::move(serverName)};
}

}  // namespace vantler
