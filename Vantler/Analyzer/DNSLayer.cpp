/*
 * Decodes a DNS message into the row's info text and, when details are built, into a Domain Name
 * System node with header, question and answer fields. Names are read through walkDisplayName,
 * which follows compression pointers relative to the message start up to a fixed depth and writes
 * into a fixed inline buffer capped at the display limit. The summary path reuses two such buffers
 * and allocates only the final info string. The detail path reads the questions and then the
 * answers, moving one offset forward through the message. The info text is the query or response
 * prefix followed by the last readable question name, or "DNS" when there is none.
 */
#include "Vantler/Analyzer/DNSLayer.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {
namespace {

// Limits the chain of compression pointers a name may follow, so a pointer loop ends in failure
// instead of recursing without end.
constexpr int kMaximumDisplayDepth = 7;

// A display name being built, held inline: the summary path reads names without allocating.
struct DisplayNameText {
  // Not zero-initialised; only the first size bytes are ever read.
  std::array<char, dnsDisplayNameLimit> bytes;
  std::size_t size = 0;

  std::string_view view() const { return {bytes.data(), size}; }

  // Appends up to the display limit, never splitting a UTF-8 character.
  void appendCapped(std::string_view piece) {
    if (size >= dnsDisplayNameLimit) return;
    std::size_t room = dnsDisplayNameLimit - size;
    if (piece.size() > room) {
      while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80) --room;
      piece = piece.substr(0, room);
    }
    std::memcpy(bytes.data() + size, piece.data(), piece.size());
    size += piece.size();
  }
};

// Walks one name, appending its text to `text`; returns the offset just after the name.
std::optional<std::int64_t> walkDisplayName(const ByteReader& reader, std::int64_t start,
                                            std::int64_t messageStart, int depth,
                                            DisplayNameText& text) {
  // Fails when the start lies outside the captured bytes or when the depth limit is passed.
  if (depth > kMaximumDisplayDepth || start < 0 || start >= reader.size()) return std::nullopt;
  const auto bytes = reader.bytes();
  const std::int64_t size = reader.size();
  std::int64_t position = start;
  bool first = true;
  const auto separate = [&] {
    if (!first) text.appendCapped(".");
    first = false;
  };
  while (position < size) {
    const std::uint8_t length = bytes[static_cast<std::size_t>(position)];
    if (length == 0) return position + 1;
    // Length bytes below 192 are treated as plain labels; 192 and above are two-byte pointers
    // whose low 14 bits are an offset from messageStart.
    if (length < 192) {
      const std::int64_t labelEnd = position + 1 + length;
      // A label ending at the packet's end leaves no room for the terminator.
      if (labelEnd >= size) return std::nullopt;
      separate();
      if (text.size < dnsDisplayNameLimit) {
        const std::string_view label(
            reinterpret_cast<const char*>(bytes.data() + position + 1), length);
        // A label that is neither ASCII nor valid UTF-8 is left out of the text, but its dot stays
        // and the walk goes on past it.
        if (isASCII(label) || isValidUTF8(label)) text.appendCapped(label);
      }
      position = labelEnd;
      continue;
    }
    if (position + 1 >= size) return std::nullopt;
    // For example 0xC0 0x0C points 12 bytes into the message, just after the header.
    const std::int64_t pointer = ((length & 0x3F) << 8) | bytes[static_cast<std::size_t>(position + 1)];
    separate();
    if (!walkDisplayName(reader, messageStart + pointer, messageStart, depth + 1, text))
      return std::nullopt;
    // A pointer ends the name, so the caller resumes two bytes after it, however long the name it
    // points to is.
    return position + 2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DNSDisplayName> readDNSNameForDisplay(const PacketBuildContext& context,
                                                    std::int64_t nameOffset,
                                                    std::int64_t messageStart, int depth) {
  DisplayNameText text;
  const auto end = walkDisplayName(context.reader(), nameOffset, messageStart, depth, text);
  if (!end) return std::nullopt;
  // The start offset and byte length cover only the bytes at the name's own position, not the
  // bytes reached through pointers.
  return DNSDisplayName{std::string(text.view()), *end, nameOffset, *end - nameOffset};
}

std::string dnsTypeName(std::uint16_t type) {
  switch (type) {
    case 1:
      return "A (1)";
    case 5:
      return "CNAME (5)";
    case 28:
      return "AAAA (28)";
    default:
      return std::to_string(type);
  }
}

std::optional<ApplicationLayerResult> analyzeDNSMessage(const PacketBuildContext& context,
                                                        std::int64_t m, std::int64_t length) {
  const ByteReader& reader = context.reader();
  // The 12-byte header must be captured, so the four header reads below always hold values.
  if (m < 0 || reader.size() - m < 12) return std::nullopt;
  const std::uint16_t id = *reader.readUInt16BigEndian(m);
  const std::uint16_t flags = *reader.readUInt16BigEndian(m + 2);
  const std::uint16_t questionCount = *reader.readUInt16BigEndian(m + 4);
  const std::uint16_t answerCount = *reader.readUInt16BigEndian(m + 6);
  const char* infoPrefix = (flags & 0x8000) ? "Standard query response " : "Standard query ";
  if (!context.buildsDetails()) {
    // The row names the last question whose name can be read.
    DisplayNameText name;
    DisplayNameText lastName;
    bool named = false;
    std::int64_t offset = m + 12;
    for (std::uint32_t i = 0; i < questionCount; ++i) {
      name.size = 0;
      const auto end = walkDisplayName(reader, offset, m, 0, name);
      if (!end) break;
      lastName.size = 0;
      lastName.appendCapped(name.view());
      named = true;
      // Each question is followed by 4 bytes of type and class; when these are not captured, the
      // loop stops after taking the name.
      if (reader.size() - *end < 4) break;
      offset = *end + 4;
    }
    const std::string_view prefix = infoPrefix;
    const std::string_view infoName = named ? lastName.view() : std::string_view("DNS");
    std::string info;
    info.reserve(prefix.size() + infoName.size());
    info.append(prefix).append(infoName);
    return ApplicationLayerResult{std::nullopt, std::move(info)};
  }

  std::vector<PacketDetailNode> children;
  // Reserves room for the five header fields, plus three per question and four per answer,
  // counting at most 4 questions and 8 answers.
  children.reserve(5 + 3 * std::size_t{questionCount > 4 ? 4u : questionCount} +
                   4 * std::size_t{answerCount > 8 ? 8u : answerCount});
  children.push_back(context.fieldNode("dns.id", "Transaction ID", "dns.id", formatHex16(id), m, 2));
  children.push_back(
      context.fieldNode("dns.flags", "Flags", "dns.flags", formatHex16(flags), m + 2, 2));
  children.push_back(context.bitFieldNode("dns.flags.response", "Response", "dns.flags.response",
                                          (flags & 0x8000) ? "Response" : "Query", m + 2, 1, 0, 1));
  children.push_back(context.fieldNode("dns.count.queries", "Questions", "dns.count.queries",
                                       std::to_string(questionCount), m + 4, 2));
  children.push_back(context.fieldNode("dns.count.answers", "Answer RRs", "dns.count.answers",
                                       std::to_string(answerCount), m + 6, 2));

  std::string infoName = "DNS";
  std::int64_t offset = m + 12;
  for (std::uint32_t i = 0; i < questionCount; ++i) {
    auto name = readDNSNameForDisplay(context, offset, m, 0);
    if (!name) break;
    infoName = name->text;
    // When type and class are missing, the name still sets the info text but gets no fields, and
    // offset is left after the name for the answer loop.
    if (reader.size() - name->endOffset < 4) {
      offset = name->endOffset;
      break;
    }
    const std::string prefix = "dns.query." + std::to_string(i);
    const std::int64_t end = name->endOffset;
    children.push_back(context.fieldNode(prefix + ".name", "Name", "dns.qry.name",
                                         std::move(name->text), name->startOffset, name->length));
    children.push_back(context.fieldNode(prefix + ".type", "Type", "dns.qry.type",
                                         dnsTypeName(*reader.readUInt16BigEndian(end)), end, 2));
    children.push_back(context.fieldNode(prefix + ".class", "Class", "dns.qry.class",
                                         std::to_string(*reader.readUInt16BigEndian(end + 2)),
                                         end + 2, 2));
    offset = end + 4;
  }

  for (std::uint32_t i = 0; i < answerCount; ++i) {
    auto name = readDNSNameForDisplay(context, offset, m, 0);
    if (!name) break;
    const std::int64_t end = name->endOffset;
    // An answer needs 10 bytes after its name: type, class, TTL and data length; class at end + 2
    // is not shown.
    if (reader.size() - end < 10) break;
    const std::uint16_t type = *reader.readUInt16BigEndian(end);
    const std::uint32_t ttl = *reader.readUInt32BigEndian(end + 4);
    const std::uint16_t dataLength = *reader.readUInt16BigEndian(end + 8);
    const std::int64_t data = end + 10;
    const std::string prefix = "dns.answer." + std::to_string(i);
    children.push_back(context.fieldNode(prefix + ".name", "Name", "dns.resp.name",
                                         std::move(name->text), name->startOffset, name->length));
    children.push_back(
        context.fieldNode(prefix + ".type", "Type", "dns.resp.type", dnsTypeName(type), end, 2));
    children.push_back(context.fieldNode(prefix + ".ttl", "Time to live", "dns.resp.ttl",
                                         std::to_string(ttl), end + 4, 4));
    std::optional<DNSDisplayName> target;
    // A and AAAA data are formatted only when the data length matches and the bytes are captured;
    // CNAME data is read as a name; anything else, including a mismatched length, is shown as hex
    // of the captured part.
    if (type == 28 && dataLength == 16 && reader.contains(data, 16)) {
      children.push_back(context.fieldNode(prefix + ".data", "AAAA Address", "dns.aaaa",
                                           reader.formatIPv6At(data), data, 16));
    } else if (type == 5 && (target = readDNSNameForDisplay(context, data, m, 0))) {
      children.push_back(context.fieldNode(prefix + ".data", "Canonical name", "dns.cname",
                                           std::move(target->text), target->startOffset,
                                           target->length));
    } else if (type == 1 && dataLength == 4 && reader.contains(data, 4)) {
      children.push_back(context.fieldNode(prefix + ".data", "Address", "dns.a",
                                           reader.formatIPv4At(data), data, 4));
    } else {
      const std::int64_t present = context.capturedLengthFrom(data, dataLength);
      children.push_back(context.fieldNode(prefix + ".data", "RDATA", "dns.resp.data",
                                           reader.hexBytes(data, present), data, present));
    }
    // Moves by the declared data length, not by what was read, so a CNAME ending in a pointer
    // still moves past its full data length.
    offset = data + dataLength;
  }

  // infoName is the last question name read, or "DNS" when none was read.
  std::string info = infoPrefix + infoName;
  PacketDetailNode node = PacketBuildContext::layerNode(
      "dns", "Domain Name System", "dns", info, m, context.capturedLengthFrom(m, length),
      std::move(children));
  return ApplicationLayerResult{std::move(node), std::move(info)};
}

}  // namespace vantler
