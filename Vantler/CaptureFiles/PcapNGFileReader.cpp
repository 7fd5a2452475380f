/*
 * Parses a pcapng file held in memory into records, interface details and decryption secrets.
 * read() walks blocks by their total length, switches byte order at each section header, and hands
 * a shared ReadState to one handler per block type. Interfaces are keyed by section and
 * per-section index, so enhanced packets find their link type, names and timestamp units. Cut or
 * too-short interface and packet blocks count as skipped. The walk stops early at a bad length, a
 * bad later section header, the record budget, or memory running out after at least one record.
 */
#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"

#include <cmath>
#include <limits>
#include <new>

#include "Platform/LargePages.hpp"
#include "Vantler/CaptureFiles/TextStyleMarker.hpp"

namespace vantler {
namespace {

// The section block type reads the same in both byte orders, so it is matched as bytes before the
// order is known; the byte-order magic at offset 8 then decides.
constexpr std::uint8_t sectionMagic[4] = {0x0A, 0x0D, 0x0D, 0x0A};
constexpr std::uint8_t littleEndianMagic[4] = {0x4D, 0x3C, 0x2B, 0x1A};
constexpr std::uint8_t bigEndianMagic[4] = {0x1A, 0x2B, 0x3C, 0x4D};

NativeBridgeError readError(const char* message) {
  return makeNativeBridgeError(NativeBridgeErrorKind::notAvailable, message);
}

// The last option with the code wins, so a later duplicate overrides an earlier one.
const PcapNGOption* lastOption(const std::vector<PcapNGOption>& options, std::uint16_t code) {
  const PcapNGOption* found = nullptr;
  for (const auto& option : options) {
    if (option.code == code) found = &option;
  }
  return found;
}

// Gives nothing both when the option is absent and when utf8Text rejects its value.
std::optional<std::string> textOption(const std::vector<PcapNGOption>& options, std::uint16_t code) {
  const auto* option = lastOption(options, code);
  if (!option) return std::nullopt;
  return utf8Text(option->value);
}

// Every comment of a packet in file order, joined by line feeds: keeping only one would lose
// the others on the next save.
std::optional<std::string> joinedComments(const std::vector<PcapNGOption>& options) {
  std::optional<std::string> joined;
  for (const auto& option : options) {
    // Code 1 is the comment option; values utf8Text rejects are left out, so "a", a rejected value
    // and "b" join to "a\nb".
    if (option.code != 1) continue;
    auto text = utf8Text(option.value);
    if (!text) continue;
    if (joined) {
      *joined += '\n';
      *joined += *text;
    } else {
      joined = std::move(text);
    }
  }
  return joined;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Overflow needs both operands to share a sign, so b's sign tells which bound to return.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

struct ReadState {
  std::shared_ptr<const void> owner;
  std::unordered_map<std::uint64_t, PcapNGReader::Interface> interfaces;
  bool littleEndian = true;
  std::uint32_t section = 0;
  std::uint32_t nextInterface = 0;
  bool sectionIsOurs = false;
  std::optional<std::string> captureApplication;
  std::uint64_t packetNumber = 1;
  std::int64_t skipped = 0;
  std::optional<std::string> reason;
  std::vector<NativePacketRecord> records;
  std::vector<NativeDecryptionSecret> secrets;
  std::uint64_t secretBytes = 0;

  // Interface IDs restart at 0 in each section, so the section number fills the high 32 bits; e.g.
  // section 2 and interface 3 give 0x0000000200000003.
  std::uint64_t key(std::uint32_t interfaceID) const {
    return (static_cast<std::uint64_t>(section) << 32) | interfaceID;
  }
};

// identifier and packetNumber both come from the shared counter, which callers advance only after
// storing the record.
NativePacketRecord makeRecord(const ReadState& state, CaptureBytes bytes, std::int64_t originalLength) {
  NativePacketRecord record;
  record.identifier = state.packetNumber;
  record.packetNumber = state.packetNumber;
  record.rawBytes = packetBytes(state.owner, bytes);
  record.originalLength = originalLength;
  record.sectionNumber = state.section;
  record.textStyle = PacketTextStyle::plain();
  record.isClassicPCAP = false;
  return record;
}

// The caller ensures a total of at least 20, so the 16-bit link type at offset 8 lies in the
// block; options run from 16 to the trailing length, and IDs follow order of appearance in the
// section.
void readInterface(ReadState& s, CaptureBytes data, std::size_t offset, std::uint32_t total) {
  PcapNGReader::Interface interface;
  interface.id = s.nextInterface;
  interface.section = s.section;
  interface.linkType = loadUInt16(data, offset + 8, s.littleEndian).value_or(1);
  const auto options = readPcapNGOptions(data, offset + 16, offset + total - 4, s.littleEndian);
  interface.name = textOption(options, 2);
  interface.description = textOption(options, 3);
  // Only the first byte of the resolution option is used.
  if (const auto* resolution = lastOption(options, 9); resolution && !resolution->value.empty()) {
    interface.timestampResolution = resolution->value[0];
  }
  if (const auto* offsetOption = lastOption(options, 14)) {
    // An offset value not exactly 8 bytes long gives 0.
    interface.timestampOffsetSeconds =
        static_cast<std::int64_t>(readPcapNGUInt64(offsetOption->value, s.littleEndian).value_or(0));
  }
  s.interfaces[s.key(s.nextInterface)] = std::move(interface);
  ++s.nextInterface;
}

void readSimplePacket(ReadState& s, CaptureBytes data, std::size_t offset, std::uint32_t total) {
  const std::uint32_t original = loadUInt32(data, offset + 8, s.littleEndian).value_or(0);
  // A total of at least 16 keeps the subtraction from wrapping; the data area includes padding, so
  // the original length trims it, e.g. total 80 and original 60 give 60 bytes.
  const std::size_t captured = std::min<std::uint64_t>(total - 16, original);
  auto record = makeRecord(s, data.subspan(offset + 12, captured), original);
  // Simple packet blocks carry no timestamp.
  record.timestamp = Date{0};
  // The format gives simple packets the link type of the section's first interface.
  const auto first = s.interfaces.find(s.key(0));
  record.linkLayerType = first != s.interfaces.end() ? first->second.linkType : 1;
  s.records.push_back(std::move(record));
  ++s.packetNumber;
}

void readEnhancedPacket(ReadState& s, CaptureBytes data, std::size_t offset, std::uint32_t total) {
  const bool le = s.littleEndian;
  // The caller ensures a total of at least 32, so these fixed fields lie inside the block and the
  // loads succeed.
  const std::uint32_t interfaceID = *loadUInt32(data, offset + 8, le);
  const std::uint64_t raw = (static_cast<std::uint64_t>(*loadUInt32(data, offset + 12, le)) << 32) |
                            *loadUInt32(data, offset + 16, le);
  const std::uint32_t captured = *loadUInt32(data, offset + 20, le);
  const std::uint32_t original = *loadUInt32(data, offset + 24, le);
  const std::uint64_t trailer = static_cast<std::uint64_t>(offset) + total - 4;
  // Summed in 64 bits so a huge captured length cannot wrap; a body reaching the trailer skips the
  // packet, e.g. total 32 allows only captured 0.
  if (static_cast<std::uint64_t>(offset) + 28 + captured > trailer) {
    ++s.skipped;
    return;
  }
  // Options follow the body padded to four bytes, e.g. 5 data bytes put them at offset 36.
  const std::uint64_t optionsStart = static_cast<std::uint64_t>(offset) + 28 + captured + paddingToFour(captured);
  std::vector<PcapNGOption> options;
  if (optionsStart <= trailer) options = readPcapNGOptions(data, optionsStart, trailer, le);
  // Splits the joined comments into a comment and a style, depending on whether the section counts
  // as ours.
  auto decoded = decodeCommentTextStyle(joinedComments(options), s.sectionIsOurs);

  // Never destroyed: a file may still be read while the process exits.
  static const auto* unknownInterface = new PcapNGReader::Interface;
  const auto found = s.interfaces.find(s.key(interfaceID));
  const auto& interface = found != s.interfaces.end() ? found->second : *unknownInterface;
  auto record = makeRecord(s, data.subspan(offset + 28, captured), original);
  record.timestamp =
      Date{pcapNGTimestampSeconds(raw, interface.timestampResolution, interface.timestampOffsetSeconds)};
  record.linkLayerType = interface.linkType;
  record.interfaceIdentifier = interface.name;
  // Falls back to the description when the interface has no name.
  record.interfaceName = interface.name ? interface.name : interface.description;
  record.interfaceDescription = interface.description;
  record.packetComment = std::move(decoded.comment);
  record.interfaceID = interfaceID;
  record.pcapNGTimestampResolution = interface.timestampResolution;
  record.pcapNGTimestampOffsetSeconds = interface.timestampOffsetSeconds;
  record.pcapNGTimestampRawValue = raw;
  record.textStyle = decoded.style;
  // The flags option is used only when exactly 4 bytes long.
  if (const auto* flags = lastOption(options, 2); flags && flags->value.size() == 4) {
    record.packetFlags = loadUInt32(flags->value, 0, le);
  }
  s.records.push_back(std::move(record));
  ++s.packetNumber;
}

// Type at offset 8, length at 12, data from 16; empty secrets, ones overrunning the trailer, and
// ones that would pass pcapNGSecretsCap in total are dropped without counting as skipped.
void readSecrets(ReadState& s, CaptureBytes data, std::size_t offset, std::uint32_t total) {
  const auto type = loadUInt32(data, offset + 8, s.littleEndian);
  const auto length = loadUInt32(data, offset + 12, s.littleEndian);
  if (!type || !length || *length == 0) return;
  if (16 + static_cast<std::uint64_t>(*length) > static_cast<std::uint64_t>(total) - 4) return;
  if (s.secretBytes + *length > pcapNGSecretsCap) return;
  const auto bytes = data.subspan(offset + 16, *length);
  s.secrets.push_back(NativeDecryptionSecret{*type, {bytes.begin(), bytes.end()}});
  s.secretBytes += *length;
}

// Packet blocks ahead, at most: the list is made once, at about its final size.
std::size_t countPacketBlocks(CaptureBytes data) {
  std::size_t count = 0;
  std::size_t offset = 0;
  bool le = true;
  while (hasBytes(data, offset, 12)) {
    // Byte order is taken again at each section header, and anything but the big-endian magic
    // counts as little-endian in this pass.
    if (bytesEqual(data, offset, sectionMagic)) le = !bytesEqual(data, offset + 8, bigEndianMagic);
    const std::uint32_t type = *loadUInt32(data, offset, le);
    const std::uint32_t total = *loadUInt32(data, offset + 4, le);
    // The first impossible length ends the count.
    if (total < 12 || total > data.size() - offset) break;
    if (type == pcapNGSimplePacketBlockType || type == pcapNGEnhancedPacketBlockType) ++count;
    offset += total;
  }
  return count;
}

}  // namespace

std::vector<PcapNGOption> readPcapNGOptions(CaptureBytes data, std::size_t from, std::size_t to,
                                            bool littleEndian) {
  std::vector<PcapNGOption> options;
  // Clamped to the data so a block length past the end cannot read beyond it; `at` is 64-bit so
  // the sums below cannot wrap.
  to = std::min(to, data.size());
  std::uint64_t at = from;
  while (at + 4 <= to) {
    const std::uint16_t code = *loadUInt16(data, at, littleEndian);
    const std::uint16_t length = *loadUInt16(data, at + 2, littleEndian);
    // Code 0 ends the option list.
    if (code == 0) break;
    const std::uint64_t valueStart = at + 4;
    // An option that overruns the limit ends the list; earlier options are kept.
    if (valueStart + length > to) break;
    options.push_back({code, data.subspan(valueStart, length)});
    // Values are padded to four bytes, e.g. length 5 puts the next option 12 bytes further on.
    at = valueStart + length + paddingToFour(length);
  }
  return options;
}

std::optional<std::uint64_t> readPcapNGUInt64(CaptureBytes value, bool littleEndian) {
  if (value.size() != 8) return std::nullopt;
  return loadUInt64(value, 0, littleEndian);
}

double pcapNGTimestampSeconds(std::uint64_t raw, std::uint8_t resolution, std::int64_t offsetSeconds) {
  // The low seven bits are the exponent and the top bit picks base 2 over 10, e.g. 6 means
  // microseconds and 0x8A means units of 1/1024 s.
  const unsigned exponent = resolution & 0x7F;
  const bool binary = (resolution & 0x80) != 0;
  // Exact when the unit fits 64 bits: whole seconds and the fraction apart, so that a
  // nanosecond timestamp keeps what a double can hold of it.
  if ((binary && exponent < 64) || (!binary && exponent < 20)) {
    // The unit fits up to 10^19 or 2^63; e.g. resolution 6 and raw 1700000000123456 give
    // 1700000000 whole seconds plus 0.123456.
    std::uint64_t unit = 1;
    for (unsigned i = 0; i < exponent; ++i) unit *= binary ? 2 : 10;
    const std::uint64_t whole = raw / unit;
    // Whole seconds can exceed the int64 range when the unit is small, so they are capped before
    // the offset is added.
    const std::int64_t wholeSigned = whole > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                         ? std::numeric_limits<std::int64_t>::max()
                                         : static_cast<std::int64_t>(whole);
    const std::int64_t seconds = saturatingAdd(wholeSigned, offsetSeconds);
    return static_cast<double>(seconds) + static_cast<double>(raw % unit) / static_cast<double>(unit);
  }
  // Larger exponents are divided in double, without the split.
  const double unit = binary ? std::ldexp(1.0, static_cast<int>(exponent)) : std::pow(10.0, exponent);
  return static_cast<double>(raw) / unit + static_cast<double>(offsetSeconds);
}

std::expected<PcapNGReader::SectionHeader, NativeBridgeError> PcapNGReader::readSectionHeader(
    std::size_t offset) const {
  // 12 bytes cover the type, the length and the byte-order magic.
  if (!hasBytes(data, offset, 12)) return std::unexpected(readError("The PCAPNG section header is incomplete."));
  SectionHeader header;
  if (bytesEqual(data, offset + 8, littleEndianMagic)) {
    header.littleEndian = true;
  } else if (bytesEqual(data, offset + 8, bigEndianMagic)) {
    header.littleEndian = false;
  } else {
    return std::unexpected(readError("The PCAPNG section has an invalid byte-order magic."));
  }
  // The length can be read only once the byte order is known.
  const auto total = loadUInt32(data, offset + 4, header.littleEndian);
  // 28 bytes is the smallest section header: 24 fixed bytes before the options plus the trailing
  // length.
  if (!total || *total < 28 || *total > data.size() - offset) {
    return std::unexpected(readError("The PCAPNG section header has an invalid block length."));
  }
  if (loadUInt32(data, offset + *total - 4, header.littleEndian) != *total) {
    return std::unexpected(readError("The PCAPNG section header has an invalid trailing length."));
  }
  header.totalLength = *total;
  header.userApplication =
      textOption(readPcapNGOptions(data, offset + 24, offset + *total - 4, header.littleEndian), 4);
  return header;
}

std::expected<NativeCaptureFile, NativeBridgeError> PcapNGReader::read() const {
  // Fewer than 12 bytes cannot hold even one block header.
  if (data.size() < 12) return std::unexpected(readError("The PCAPNG section header is incomplete."));
  ReadState s;
  s.owner = owner;
  const std::size_t budget = loadedRecordBudget(data.size());
  try {
    // Reserves for the counted packet blocks up to the budget; if that throws, records grow as
    // they are read.
    s.records.reserve(std::min(countPacketBlocks(data), budget));
    netloom::platform::adviseLargePages(s.records.data(),
                                        s.records.capacity() * sizeof(NativePacketRecord));
    netloom::platform::populateSideBySide(s.records.data(),
                                          s.records.capacity() * sizeof(NativePacketRecord));
  } catch (const std::bad_alloc&) {
    // More than fit at once: as many as fit are read below.
  }
  std::size_t offset = 0;
  bool sectionRead = false;
  bool stoppedEarly = false;
  while (hasBytes(data, offset, 12)) {
    if (bytesEqual(data, offset, sectionMagic)) {
      auto header = readSectionHeader(offset);
      if (!header) {
        // A bad first section header fails the read; a bad later one keeps what was read so far.
        if (!sectionRead) return std::unexpected(header.error());
        ++s.skipped;
        s.reason = "Stopped at an invalid PCAPNG section header.";
        break;
      }
      // The header at offset 0 opens section 0; each later one opens a new section and restarts
      // interface numbering.
      if (offset != 0) ++s.section;
      s.nextInterface = 0;
      s.littleEndian = header->littleEndian;
      // The first section that names a user application supplies the file's capture application.
      if (!s.captureApplication) s.captureApplication = header->userApplication;
      // Only sections whose application equals this literal are treated as ours by
      // decodeCommentTextStyle.
      s.sectionIsOurs = header->userApplication == "Netloom";
      sectionRead = true;
      offset += header->totalLength;
      continue;
    }
    // A file that does not begin with a section header is rejected.
    if (offset == 0) return std::unexpected(readError("The PCAPNG file is missing a section header."));
    const auto type = *loadUInt32(data, offset, s.littleEndian);
    const auto total = *loadUInt32(data, offset + 4, s.littleEndian);
    // Without a usable length the next block cannot be found, so the walk stops.
    if (total < 12 || total > data.size() - offset) {
      ++s.skipped;
      s.reason = "Stopped at an invalid PCAPNG block length.";
      break;
    }
    // A mismatched trailing length does not stop the walk; the block is stepped over by its total.
    const bool wellFormed = loadUInt32(data, offset + total - 4, s.littleEndian) == total;
    // Interface and packet blocks that are cut or too short count as skipped; others do not.
    const auto readCounted = [&](std::uint32_t minimumLength, auto read) {
      if (wellFormed && total >= minimumLength) {
        read(s, data, offset, total);
      } else {
        ++s.skipped;
      }
    };
    const bool packet =
        type == pcapNGSimplePacketBlockType || type == pcapNGEnhancedPacketBlockType;
    // Checked before the block is read, so stopping at the budget counts nothing as skipped.
    if (packet && s.records.size() == budget) {
      s.reason = std::string(memoryBudgetLoadReason);
      stoppedEarly = true;
      break;
    }
    try {
      switch (type) {
        // Minimum totals are 20 for interface, 16 for simple packet and 32 for enhanced packet
        // blocks, enough for their fixed fields and trailer.
        case pcapNGInterfaceBlockType: readCounted(20, readInterface); break;
        case pcapNGSimplePacketBlockType: readCounted(16, readSimplePacket); break;
        case pcapNGEnhancedPacketBlockType: readCounted(32, readEnhancedPacket); break;
        case pcapNGDecryptionSecretsBlockType:
          // A malformed secrets block is dropped without counting as skipped.
          if (wellFormed) readSecrets(s, data, offset, total);
          break;
        // Other block types are stepped over.
        default: break;
      }
    } catch (const std::bad_alloc&) {
      // Each block either went in whole or left the state as it was.
      if (s.records.empty()) throw;
      s.reason = std::string(outOfMemoryLoadReason);
      stoppedEarly = true;
      break;
    }
    // Advances by the declared total, also for blocks skipped above.
    offset += total;
  }
  // Bytes left after the walk, unless it stopped at the budget or for memory, add one skipped
  // block; a reason set earlier is kept.
  if (offset < data.size() && !stoppedEarly) {
    ++s.skipped;
    if (!s.reason) s.reason = "Stopped at an incomplete PCAPNG block.";
  }
  NativeCaptureFile file;
  file.url = url;
  file.format = CaptureFileFormat::pcapng;
  file.records = std::move(s.records);
  file.metadata = std::make_shared<const VNTLNativeCaptureDocumentMetadataDescriptor>(
      VNTLNativeCaptureDocumentMetadataDescriptor{"pcapng", std::nullopt, std::nullopt,
                                                              s.captureApplication, std::nullopt});
  file.skippedPacketCount = s.skipped;
  file.partialLoadReason = std::move(s.reason);
  file.decryptionSecrets = std::move(s.secrets);
  return file;
}

}  // namespace vantler
