/*
 * Tests the classic PCAP and PCAPNG writers byte for byte. capture runs a writer against an
 * in-memory file through CaptureFileOutput and returns every byte that reached the file, along
 * with the result. The tests cover headers, record fields, the snapshot length, padding, and the
 * refusal messages together with how many bytes were written before each refusal. Interfaces and
 * timestamps are checked by reading the PCAPNG output back with PcapNGReader, and an output error
 * from /dev/full must come back as a system error_code.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cmath>
#include <limits>

#include "CaptureTestSupport.hpp"
#include "Platform/UniqueFd.hpp"
#include "Vantler/CaptureFiles/PcapFileWriter.hpp"
#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"
#include "Vantler/CaptureFiles/PcapNGFileWriter.hpp"

using namespace vantler;
using capturetest::ByteWriter;
using capturetest::Bytes;
using capturetest::concat;
using capturetest::asBytes;

namespace {

// Identifier and packet number share id, and the original length equals the captured size unless a
// test overrides it.
NativePacketRecord record(std::uint64_t id, Bytes bytes, double time = 1.0, std::int32_t linkType = 1) {
  NativePacketRecord r;
  r.identifier = id;
  r.packetNumber = id;
  r.timestamp = Date{time};
  r.originalLength = static_cast<std::int64_t>(bytes.size());
  r.rawBytes = SharedBytes(std::move(bytes));
  r.linkLayerType = linkType;
  return r;
}

struct Written {
  Bytes bytes;
  CaptureWriteResult result;
};

// Runs a writer on an in-memory file and returns what reached it.
template <typename Write>
Written capture(Write write) {
  netloom::platform::UniqueFd fd(::memfd_create("capture", MFD_CLOEXEC));
  CaptureFileOutput out(fd.get(), 64);
  Written w{{}, write(out)};
  // The flush comes before the size is taken, so the count includes anything the output still
  // held.
  EXPECT_TRUE(out.flush());
  const auto size = ::lseek(fd.get(), 0, SEEK_END);
  w.bytes.resize(static_cast<std::size_t>(size));
  // pread reads from offset 0 without depending on the file position that lseek just moved.
  EXPECT_EQ(::pread(fd.get(), w.bytes.data(), w.bytes.size(), 0), size);
  return w;
}

Written pcap(const std::vector<NativePacketRecord>& records) {
  return capture([&](CaptureFileOutput& out) { return writeClassicPCAP(records, out); });
}

Written pcapng(const std::vector<NativePacketRecord>& records, const std::vector<NativeDecryptionSecret>& secrets = {}) {
  return capture([&](CaptureFileOutput& out) { return PcapNGWriter{records, secrets}.write(out); });
}

// Returns "<success>" when the write succeeded, "<system error>" for an error_code, and otherwise
// the message of a bridge error, after checking that its kind is writeFailed.
std::string refusal(const CaptureWriteResult& result) {
  if (result) return "<success>";
  const auto* bridge = std::get_if<NativeBridgeError>(&result.error());
  if (!bridge) return "<system error>";
  EXPECT_TRUE(isNativeBridgeError(*bridge, NativeBridgeErrorKind::writeFailed));
  return bridge->localizedDescription;
}

Bytes pcapRecordHeader(std::uint32_t sec, std::uint32_t usec, std::uint32_t cap, std::uint32_t orig) {
  return ByteWriter(true).u32(sec).u32(usec).u32(cap).u32(orig).bytes();
}

TEST(PcapWriter, EmptyListIsTheBareHeader) {
  const auto w = pcap({});
  ASSERT_TRUE(w.result);
  // With no records, the output is the 24-byte header alone: little-endian magic, version 2.4, two
  // zero fields, snapshot length 65535 and link type 1.
  EXPECT_EQ(w.bytes, (Bytes{0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0}));
}

TEST(PcapWriter, RecordFields) {
  auto nano = record(1, {1, 2, 3}, 1.5000001, 105);
  nano.pcapNGTimestampResolution = 9;
  nano.pcapNGTimestampRawValue = 1'500'000'123;
  nano.originalLength = 99;
  auto carry = record(2, {4}, 1.9999996, 105);
  // A raw value of 1,500,000,123 ns at resolution 9 gives 1 s and 500000 µs, dropping the 123 ns;
  // a date of 1.9999996 s rounds to 2.000000 and carries, giving 2 s and 0 µs.
  const auto w = pcap({nano, carry});
  ASSERT_TRUE(w.result);
  // Bytes 20 to 23 of the header hold the records' link type, 105.
  EXPECT_EQ(Bytes(w.bytes.begin() + 20, w.bytes.begin() + 24), (Bytes{105, 0, 0, 0}));
  // Nanoseconds are cut to microseconds; the date path rounds and carries.
  EXPECT_EQ(Bytes(w.bytes.begin() + 24, w.bytes.end()),
            concat({pcapRecordHeader(1, 500000, 3, 99), {1, 2, 3}, pcapRecordHeader(2, 0, 1, 1), {4}}));
}

TEST(PcapWriter, SnapshotLengthCoversTheLongestPacket) {
  const auto w = pcap({record(1, Bytes(70000, 7)), record(2, {1})});
  ASSERT_TRUE(w.result);
  // 70000 exceeds 65535, so the snapshot length grows to the longest packet.
  EXPECT_EQ(Bytes(w.bytes.begin() + 16, w.bytes.begin() + 20), ByteWriter(true).u32(70000).bytes());
  // The header, plus 16 + 70000 bytes for the first record and 16 + 1 for the second.
  EXPECT_EQ(w.bytes.size(), 24u + 16 + 70000 + 16 + 1);
}

TEST(PcapWriter, Refusals) {
  struct Case {
    const char* name;
    std::vector<NativePacketRecord> records;
    std::string message;
    std::size_t writtenBytes;
  };
  auto negativeLength = record(4, {1});
  negativeLength.originalLength = -1;
  auto hugeLength = record(5, {1});
  hugeLength.originalLength = 1LL << 32;
  const Case cases[] = {
      {"mixed link types",
       {record(1, {1}, 1, 105), record(2, {1}, 1, 1)},
       "PCAP export cannot represent packets from interfaces with different link-layer types. Use PCAPNG instead.",
       0},
      {"before 1970", {record(1, {1}), record(2, {1}, -0.5)}, "Packet 2 has a timestamp that PCAP cannot represent.",
       24 + 17},
      {"after 2106", {record(3, {1}, 4294967296.0)}, "Packet 3 has a timestamp that PCAP cannot represent.", 24},
      {"not a number", {record(3, {1}, std::nan(""))}, "Packet 3 has a timestamp that PCAP cannot represent.", 24},
      {"negative original length", {negativeLength}, "Packet 4 is too large for PCAP.", 24},
      {"original length past 32 bits", {hugeLength}, "Packet 5 is too large for PCAP.", 24},
      {"negative link type", {record(6, {1}, 1, -1)}, "Packet 6 has a link-layer type that PCAP cannot represent.", 0},
  };
  for (const auto& c : cases) {
    const auto w = pcap(c.records);
    EXPECT_EQ(refusal(w.result), c.message) << c.name;
    EXPECT_EQ(w.bytes.size(), c.writtenBytes) << c.name;
  }
}

TEST(PcapWriter, HandleErrorsPassThrough) {
  netloom::platform::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // Every write to /dev/full fails with ENOSPC, which must come back as an error_code rather than
  // a bridge error.
  if (!full) GTEST_SKIP() << "/dev/full is not available";
  CaptureFileOutput out(full.get(), 16);
  const auto result = writeClassicPCAP(std::vector{record(1, Bytes(100, 1))}, out);
  ASSERT_FALSE(result);
  const auto* error = std::get_if<std::error_code>(&result.error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->value(), ENOSPC);
}

// A little-endian block with no padding added, so the body must already be padded.
Bytes block(std::uint32_t type, const Bytes& body) {
  const auto total = static_cast<std::uint32_t>(body.size() + 12);
  return concat({ByteWriter(true).u32(type).u32(total).bytes(), body, ByteWriter(true).u32(total).bytes()});
}

// Option 4 has length 7 and value "Netloom", padded with one zero byte to 8, then the
// end-of-options marker.
const Bytes sectionHeader = block(0x0A0D0D0A, concat({ByteWriter(true).u32(0x1A2B3C4D).u16(1).u16(0).u64(~0ULL).bytes(),
                                                       {4, 0, 7, 0}, asBytes("Netloom"), {0}, {0, 0, 0, 0}}));

TEST(PcapNGWriter, EmptyFileHasTheDefaultInterface) {
  const auto w = pcapng({});
  ASSERT_TRUE(w.result);
  // Link type 1, a zero reserved field, snapshot length 65535, and option 9 (if_tsresol) with
  // value 6, meaning microseconds, padded to four bytes, then the end of options.
  const Bytes interface = block(1, concat({{1, 0, 0, 0}, ByteWriter(true).u32(65535).bytes(), {9, 0, 1, 0, 6, 0, 0, 0},
                                           {0, 0, 0, 0}}));
  EXPECT_EQ(w.bytes, concat({sectionHeader, interface}));
}

TEST(PcapNGWriter, BlocksOfOnePacketWithSecret) {
  auto r = record(1, {1, 2, 3, 4, 5}, 1.5);
  r.textStyle = {std::nullopt, true};
  r.packetFlags = 3;
  const auto w = pcapng({r}, {{0x544c534b, {'k', 'e', 'y'}}});
  ASSERT_TRUE(w.result);
  // The secret block comes after the section header and before the interface block; its 3-byte
  // data pads to 4.
  const Bytes secret = block(10, concat({ByteWriter(true).u32(0x544c534b).u32(3).bytes(), {'k', 'e', 'y', 0}}));
  const Bytes interface = block(1, concat({{1, 0, 0, 0}, ByteWriter(true).u32(65535).bytes(), {9, 0, 1, 0, 6, 0, 0, 0},
                                           {0, 0, 0, 0}}));
  const std::string marker = "[Netloom:text-style:v2:none:1]";
  // At microsecond resolution, 1.5 s is 1,500,000, which fits in the low timestamp word; the
  // 30-byte marker comment pads with two zero bytes to 32.
  const Bytes packet = block(6, concat({ByteWriter(true).u32(0).u32(0).u32(1'500'000).u32(5).u32(5).bytes(),
                                        {1, 2, 3, 4, 5, 0, 0, 0},
                                        ByteWriter(true).u16(1).u16(static_cast<std::uint16_t>(marker.size())).bytes(),
                                        asBytes(marker), {0, 0}, {0, 0, 0, 0}}));
  EXPECT_EQ(w.bytes, concat({sectionHeader, secret, interface, packet}));
}

TEST(PcapNGWriter, InterfacesAndTimestamps) {
  auto a = record(1, Bytes(8, 1), 1.5);
  a.interfaceIdentifier = "en0";
  a.pcapNGTimestampResolution = 9;
  a.pcapNGTimestampRawValue = 1'500'000'123;
  auto b = a;
  b.identifier = 2;
  auto c = a;
  // a and b share an interface; c differs only in section, d in name and description, and e in
  // timestamp offset, so they get interfaces 1, 2 and 3.
  c.identifier = 3;
  c.sectionNumber = 1;
  auto d = record(4, {9}, 1000.5);
  d.pcapNGTimestampResolution = 6;
  d.pcapNGTimestampOffsetSeconds = 100;
  d.interfaceName = "eth1";
  d.interfaceDescription = "uplink";
  auto e = record(5, {9}, 1.5);
  e.pcapNGTimestampResolution = 9;
  e.pcapNGTimestampOffsetSeconds = -3600;
  const auto w = pcapng({a, b, c, d, e});
  ASSERT_TRUE(w.result);
  const auto read = PcapNGReader{FileURL{"/x.pcapng"}, w.bytes}.read();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->records.size(), 5u);
  const std::uint32_t interfaces[] = {0, 0, 1, 2, 3};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(read->records[i].interfaceID, interfaces[i]) << i;
  EXPECT_EQ(read->records[0].interfaceName, "en0");
  EXPECT_EQ(read->records[0].pcapNGTimestampRawValue, 1'500'000'123u);
  // (1000.5 − 100) s at microsecond resolution gives 900,500,000.
  EXPECT_EQ(read->records[3].pcapNGTimestampRawValue, 900'500'000u);
  EXPECT_EQ(read->records[3].pcapNGTimestampOffsetSeconds, 100);
  EXPECT_EQ(read->records[3].interfaceDescription, "uplink");
  // (1.5 + 3600) s at nanosecond resolution gives 3,601,500,000,000.
  EXPECT_EQ(read->records[4].pcapNGTimestampRawValue, 3601'500'000'000u);
  EXPECT_EQ(read->records[4].pcapNGTimestampOffsetSeconds, -3600);
  EXPECT_FALSE(read->records[0].packetFlags);
  EXPECT_EQ(read->metadata->captureApplication, "Netloom");
}

TEST(PcapNGWriter, PaddingAfterPacketData) {
  for (const std::size_t length : {5, 8}) {
    const auto w = pcapng({record(1, Bytes(length, 0xEE))});
    ASSERT_TRUE(w.result);
    // The packet block is its 28 fixed bytes, the data padded to four, four zero bytes, and the
    // 4-byte trailing length.
    const std::size_t packetStart = w.bytes.size() - (28 + ((length + 3) / 4) * 4 + 4 + 4);
    const Bytes tail(w.bytes.begin() + static_cast<std::ptrdiff_t>(packetStart + 28 + length), w.bytes.end());
    // A 5-byte packet leaves 3 padding bytes plus 8; an 8-byte packet leaves only the 8.
    EXPECT_EQ(tail.size(), (4 - length % 4) % 4 + 8) << length;
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end() - 4, [](auto b) { return b == 0; })) << length;
  }
}

TEST(PcapNGWriter, Refusals) {
  struct Case {
    const char* name;
    std::vector<NativePacketRecord> records;
    std::string message;
  };
  auto longComment = record(1, {1});
  // 65536 bytes is one more than a 16-bit option length can express.
  longComment.packetComment = std::string(65536, 'c');
  auto longMarked = record(1, {1});
  // 65,506 bytes of text plus the 30-byte style marker again reach 65536.
  longMarked.packetComment = std::string(65536 - 30, 'c');
  longMarked.textStyle = {PacketHighlightColor::red, false};
  auto longName = record(1, {1});
  longName.interfaceName = std::string(70000, 'n');
  auto negative = record(9, {1});
  negative.originalLength = -1;
  const Case cases[] = {
      {"comment of 65536 bytes", {longComment}, "A PCAPNG interface option is too large."},
      {"comment with marker over the limit", {longMarked}, "A PCAPNG interface option is too large."},
      {"interface name", {longName}, "A PCAPNG interface option is too large."},
      {"link type 70000", {record(1, {1}), record(2, {1}, 1, 70000)},
       "Interface 0 has a link-layer type that PCAPNG cannot represent."},
      {"before the offset", {record(7, {1}, -1)}, "Packet 7 has a timestamp that PCAPNG cannot represent."},
      {"not finite", {record(8, {1}, INFINITY)}, "Packet 8 has a timestamp that PCAPNG cannot represent."},
      {"negative length", {negative}, "Packet 9 is too large for PCAPNG."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(pcapng(c.records).result), c.message) << c.name;

  // 65535 bytes, the largest 16-bit length, is accepted.
  auto fits = record(1, {1});
  fits.packetComment = std::string(65535, 'c');
  EXPECT_TRUE(pcapng({fits}).result);
  // The interface blocks before the refused one are in the file, with the section and secrets.
  const auto partial = pcapng({record(1, {1}), record(2, {1}, 1, 70000)}, {{1, {1}}});
  // The section header, a 24-byte secret block (12 + 8 + 4 bytes, the data byte padded) and the
  // 32-byte first interface block.
  EXPECT_EQ(partial.bytes.size(), sectionHeader.size() + 24 + 32);
}

}  // namespace
