/*
 * Tests PcapNGReader on in-memory files built block by block with the PcapNGBuilder instances le
 * (constructed with true) and be (constructed with false). The tests cover sections in both byte
 * orders, where interface numbers restart per section while record identifiers and packet numbers
 * keep counting. They also cover interface and packet options, including the style marker decoded
 * only in sections whose application is "Netloom", and simple packets. Damage in the first section
 * header is an error, and damage later gives a partial load with a skipped count and a reason.
 * Secret caps, timestamp conversion and truncation at every byte are covered too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "CaptureTestSupport.hpp"
#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"

using namespace vantler;
using capturetest::Bytes;
using capturetest::concat;
using capturetest::PcapNGBuilder;
using capturetest::asBytes;

namespace {

const FileURL url{"/captures/trace.pcapng"};
const PcapNGBuilder le(true);
const PcapNGBuilder be(false);
const Bytes packet = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};

std::expected<NativeCaptureFile, NativeBridgeError> readBytes(const Bytes& bytes) {
  return PcapNGReader{url, bytes}.read();
}

// A failed read is recorded as a non-fatal failure with its message and returns an empty file. The
// caller's own size checks then fail, since nothing was read.
NativeCaptureFile readOK(const Bytes& bytes) {
  auto read = readBytes(bytes);
  EXPECT_TRUE(read) << (read ? "" : read.error().localizedDescription);
  return read ? std::move(*read) : NativeCaptureFile{};
}

// Wraps the text as option code 1, the comment option used throughout these tests.
Bytes comment(const PcapNGBuilder& b, std::string_view text) { return b.options({{1, asBytes(text)}}); }

TEST(PcapNGReader, MarkerDecodedOnlyInOurSections) {
  const auto marked = comment(le, "hello\n[Netloom:text-style:v2:red:0]");
  // In a section whose application is "Netloom", the trailing marker line is removed from the
  // comment and becomes the style; the final 0 gives false.
  const auto ours = readOK(concat({le.shb("Netloom"), le.idb(1), le.epb(0, 1, packet, marked)}));
  ASSERT_EQ(ours.records.size(), 1u);
  EXPECT_EQ(ours.records[0].textStyle, (PacketTextStyle{PacketHighlightColor::red, false}));
  EXPECT_EQ(ours.records[0].packetComment, "hello");

  const auto theirs = readOK(concat({le.shb("Other"), le.idb(1), le.epb(0, 1, packet, marked)}));
  EXPECT_TRUE(theirs.records.at(0).textStyle.isPlain());
  EXPECT_EQ(theirs.records[0].packetComment, "hello\n[Netloom:text-style:v2:red:0]");
}

TEST(PcapNGReader, CaptureApplicationIsTheFirstOneFound) {
  // The application is taken from the first section that names one, so a later section's name
  // applies only when earlier ones carry none.
  EXPECT_EQ(readOK(concat({le.shb("First"), be.shb("Second")})).metadata->captureApplication, "First");
  const auto laterOnly = readOK(concat({le.shb(), be.shb("Second")}));
  EXPECT_EQ(laterOnly.metadata->captureApplication, "Second");
  EXPECT_EQ(laterOnly.metadata->format, "pcapng");
  EXPECT_FALSE(laterOnly.metadata->operatingSystem);
  EXPECT_FALSE(readOK(le.shb()).metadata->captureApplication);
}

TEST(PcapNGReader, SectionsOfBothByteOrders) {
  for (const bool firstLittle : {true, false}) {
    const PcapNGBuilder& a = firstLittle ? le : be;
    const PcapNGBuilder& b = firstLittle ? be : le;
    // Each section has its own interfaces. Interface 1 of the first section is the idb(101), and
    // the first record's 1,000,000 at the default resolution of 6 is 1.0 s. In the second,
    // resolution option 9 holds 3, so 2500 becomes 2.5 s.
    const auto file = readOK(concat({
        a.shb("A"), a.idb(1, a.options({{2, asBytes("eth0")}})), a.idb(101), a.epb(1, 1'000'000, packet),
        b.shb("Netloom"), b.idb(113, b.options({{3, asBytes("cooked")}, {9, {3}}})),
        b.epb(0, 2500, packet, comment(b, "[Netloom:text-style:v2:pink:1]")), b.epb(1, 1, packet),
    }));
    ASSERT_EQ(file.records.size(), 3u);
    EXPECT_EQ(file.skippedPacketCount, 0);
    const auto& first = file.records[0];
    EXPECT_EQ(first.linkLayerType, 101);
    EXPECT_EQ(first.interfaceID, 1u);
    EXPECT_EQ(first.sectionNumber, 0u);
    EXPECT_DOUBLE_EQ(first.timestamp.secondsSince1970, 1.0);
    const auto& second = file.records[1];
    EXPECT_EQ(second.identifier, 2u);
    EXPECT_EQ(second.sectionNumber, 1u);
    EXPECT_EQ(second.interfaceID, 0u);
    EXPECT_EQ(second.linkLayerType, 113);
    EXPECT_FALSE(second.interfaceIdentifier);
    // Only a description (option 3) was given, so the name takes it while interfaceIdentifier
    // stays empty.
    EXPECT_EQ(second.interfaceName, "cooked");
    EXPECT_EQ(second.interfaceDescription, "cooked");
    EXPECT_EQ(second.pcapNGTimestampResolution, 3);
    EXPECT_EQ(second.pcapNGTimestampRawValue, 2500u);
    EXPECT_DOUBLE_EQ(second.timestamp.secondsSince1970, 2.5);
    EXPECT_EQ(second.textStyle, (PacketTextStyle{PacketHighlightColor::pink, true}));
    EXPECT_FALSE(second.packetComment);
    // Interface 1 of the second section does not exist: defaults.
    EXPECT_EQ(file.records[2].linkLayerType, 1);
    EXPECT_EQ(file.records[2].pcapNGTimestampResolution, 6);
    // Packet numbers run across sections, so the second section's second packet is number 3.
    EXPECT_EQ(file.records[2].packetNumber, 3u);
  }
}

TEST(PcapNGReader, InterfaceOptions) {
  const auto name = le.option(2, asBytes("en0"));
  const auto file = readOK(concat({
      le.shb(),
      le.idb(1, le.options({{2, asBytes("lo")}, {3, asBytes("Loopback")}, {9, {0x89}}, {14, le.u64(-10LL)}})),
      le.idb(1, le.options({{9, {}}, {14, le.u32(7)}, {2, {0xFF, 0xFE}}})),
      le.idb(1, concat({le.option(2, asBytes("first")), name})),
      le.epb(0, 512 * 20 + 256, packet), le.epb(1, 3'000'000, packet), le.epb(2, 0, packet),
  }));
  ASSERT_EQ(file.records.size(), 3u);
  const auto& binary = file.records[0];
  EXPECT_EQ(binary.interfaceIdentifier, "lo");
  EXPECT_EQ(binary.interfaceName, "lo");
  EXPECT_EQ(binary.interfaceDescription, "Loopback");
  // 0x89 has the top bit set, so its low bits give a power of two: 1/512 s per tick. 512 × 20 +
  // 256 ticks is 20.5 s, and the 8-byte offset of −10 moves it to 10.5.
  EXPECT_EQ(binary.pcapNGTimestampResolution, 0x89);
  EXPECT_EQ(binary.pcapNGTimestampOffsetSeconds, -10);
  EXPECT_DOUBLE_EQ(binary.timestamp.secondsSince1970, 10.5);
  // Empty if_tsresol means 6; a 4-byte if_tsoffset is ignored; invalid UTF-8 is no name.
  EXPECT_EQ(file.records[1].pcapNGTimestampResolution, 6);
  EXPECT_EQ(file.records[1].pcapNGTimestampOffsetSeconds, 0);
  EXPECT_FALSE(file.records[1].interfaceName);
  EXPECT_DOUBLE_EQ(file.records[1].timestamp.secondsSince1970, 3.0);
  // No end-of-options marker: the list ends with the block; the last value wins.
  EXPECT_EQ(file.records[2].interfaceName, "en0");
}

// Each case lists the option codes the walk keeps, in order, over the whole buffer.
TEST(PcapNGReader, OptionWalk) {
  struct Case {
    const char* name;
    Bytes options;
    std::vector<std::uint16_t> codes;
  };
  // After a valid code-2 option comes code 3 declaring 40 bytes with only 4 left. That option is
  // dropped and the walk keeps the first.
  const Bytes valueRunsPast = concat({le.option(2, asBytes("ok")), {3, 0, 40, 0, 'x', 'y', 'z', 0}});
  const Case cases[] = {
      {"empty", {}, {}},
      {"end marker stops", concat({le.option(2, {1}), {0, 0, 0, 0}, le.option(3, {2})}), {2}},
      {"value past the end keeps earlier", valueRunsPast, {2}},
      {"header fragment", concat({le.option(2, {1}), {5, 0}}), {2}},
      {"zero-length value", concat({le.option(9, {}), le.option(1, {})}), {9, 1}},
      {"padding past the end", {2, 0, 1, 0, 'a'}, {2}},
  };
  for (const auto& c : cases) {
    const auto options = readPcapNGOptions(c.options, 0, c.options.size(), true);
    std::vector<std::uint16_t> codes;
    for (const auto& o : options) codes.push_back(o.code);
    EXPECT_EQ(codes, c.codes) << c.name;
  }
}

TEST(PcapNGReader, PacketOptions) {
  const auto file = readOK(concat({
      le.shb("Netloom"), le.idb(1),
      le.epb(0, 0, packet, le.options({{1, asBytes("first")}, {2, le.u32(0x10)}, {1, asBytes("second")},
                                       {1, asBytes("[Netloom:text-style:v2:green:0]")}})),
      le.epb(0, 0, packet, le.options({{2, {1, 2}}, {1, {0xC0, 0x80}}})),
  }));
  ASSERT_EQ(file.records.size(), 2u);
  // Every comment is kept in file order; the marker stays the last line.
  EXPECT_EQ(file.records[0].packetComment, "first\nsecond");
  EXPECT_EQ(file.records[0].textStyle, (PacketTextStyle{PacketHighlightColor::green, false}));
  // A 4-byte code-2 value becomes the flags. The next packet's 2-byte value is ignored, and its
  // comment bytes, which are not valid UTF-8, give no comment.
  EXPECT_EQ(file.records[0].packetFlags, 0x10u);
  EXPECT_FALSE(file.records[1].packetFlags);
  EXPECT_FALSE(file.records[1].packetComment);
}

TEST(PcapNGReader, FirstHeaderFailuresThrow) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Each copy corrupts one header field: the byte at 8 in the byte-order magic, the block length
  // at 4 set below 28 or past the data, or the trailing length.
  const auto section = le.shb();
  auto badMagic = le.shb();
  badMagic[8] = 0x00;
  auto shortLength = le.shb();
  shortLength[4] = 24;
  auto longLength = le.shb();
  longLength[4] = 200;
  auto trailing = le.shb();
  trailing[trailing.size() - 4] ^= 4;
  const Case cases[] = {
      {"six bytes", {0x0A, 0x0D, 0x0D, 0x0A, 0, 0}, "The PCAPNG section header is incomplete."},
      {"eleven bytes", Bytes(section.begin(), section.begin() + 11), "The PCAPNG section header is incomplete."},
      {"no section first", concat({le.idb(1), le.shb()}), "The PCAPNG file is missing a section header."},
      {"magic", badMagic, "The PCAPNG section has an invalid byte-order magic."},
      {"length below 28", shortLength, "The PCAPNG section header has an invalid block length."},
      {"length past the data", longLength, "The PCAPNG section header has an invalid block length."},
      {"trailing length", trailing, "The PCAPNG section header has an invalid trailing length."},
  };
  for (const auto& c : cases) {
    const auto read = readBytes(c.bytes);
    ASSERT_FALSE(read) << c.name;
    // Every failure in the first header is a notAvailable error with no file at all.
    EXPECT_TRUE(isNativeBridgeError(read.error(), NativeBridgeErrorKind::notAvailable)) << c.name;
    EXPECT_EQ(read.error().localizedDescription, c.message) << c.name;
  }
}

TEST(PcapNGReader, DamageAfterTheFirstHeaderIsPartial) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t records;
    std::int64_t skipped;
    std::optional<std::string> reason;
  };
  const Bytes head = concat({le.shb(), le.idb(1), le.epb(0, 0, packet)});
  auto badSection = be.shb();
  // Corrupts the later, big-endian section's byte-order magic; the load stops there.
  badSection[10] = 0x77;
  // A block of type 6 whose length of 8 is too small even for its own framing.
  const Bytes lengthEight = {6, 0, 0, 0, 8, 0, 0, 0, 8, 0, 0, 0};
  const auto enhanced = le.epb(0, 0, packet);
  auto mismatched = le.epb(0, 0, packet);
  mismatched[mismatched.size() - 4] ^= 1;
  auto capturedTooLong = le.epb(0, 0, packet);
  // Offset 20 is the captured-length field of the enhanced packet, here set to 200, larger than
  // the block can hold.
  capturedTooLong[20] = 200;
  // Bad block lengths, a bad later section header and trailing remnants stop the load with a
  // reason. A bad trailing length, an oversized captured length or a body too short for its type
  // skips only that block, with no reason. An unknown type is passed over without counting.
  const Case cases[] = {
      {"clean", head, 1, 0, std::nullopt},
      {"block length eight", concat({head, lengthEight, le.epb(0, 0, packet)}), 1, 2,
       "Stopped at an invalid PCAPNG block length."},
      {"block past the data", concat({head, Bytes(enhanced.begin(), enhanced.end() - 1)}), 1, 2,
       "Stopped at an invalid PCAPNG block length."},
      {"later section invalid", concat({head, badSection, le.epb(0, 0, packet)}), 1, 2,
       "Stopped at an invalid PCAPNG section header."},
      {"remnant of 11 bytes", concat({head, Bytes(11, 0)}), 1, 1, "Stopped at an incomplete PCAPNG block."},
      {"remnant of 1 byte", concat({head, Bytes(1, 0)}), 1, 1, "Stopped at an incomplete PCAPNG block."},
      {"trailing length mismatch skips", concat({head, mismatched, le.epb(0, 0, packet)}), 2, 1, std::nullopt},
      {"captured length past the block", concat({head, capturedTooLong, le.epb(0, 0, packet)}), 2, 1, std::nullopt},
      {"enhanced block too short", concat({head, le.block(6, Bytes(16, 0))}), 1, 1, std::nullopt},
      {"simple block too short", concat({head, le.block(3, {})}), 1, 1, std::nullopt},
      {"interface block too short", concat({head, le.block(1, {1, 0, 0, 0})}), 1, 1, std::nullopt},
      {"unknown block ignored", concat({head, le.block(0x99, {1, 2, 3}), le.epb(0, 0, packet)}), 2, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto file = readOK(c.bytes);
    EXPECT_EQ(file.records.size(), c.records) << c.name;
    EXPECT_EQ(file.skippedPacketCount, c.skipped) << c.name;
    EXPECT_EQ(file.partialLoadReason, c.reason) << c.name;
  }
}

TEST(PcapNGReader, MalformedInterfaceTakesNoNumber) {
  auto broken = le.idb(105);
  broken[broken.size() - 4] ^= 1;
  // The broken interface takes no number, so interface 0 is the following idb(101) whose link type
  // the packet gets.
  const auto file = readOK(concat({le.shb(), broken, le.idb(101), le.epb(0, 0, packet)}));
  EXPECT_EQ(file.skippedPacketCount, 1);
  EXPECT_EQ(file.records.at(0).linkLayerType, 101);
}

TEST(PcapNGReader, SimplePacketsTakeTheFirstInterfaceLinkType) {
  const auto file = readOK(concat({le.shb(), le.idb(101), le.idb(1), le.spb(packet, 3), le.spb(packet, 900),
                                   be.shb(), be.spb(packet, 5)}));
  ASSERT_EQ(file.records.size(), 3u);
  const auto& cut = file.records[0];
  // Simple packets take the first interface of their section, 101 here, not the later 1. They have
  // no timestamp, so it is 0 with empty resolution fields.
  EXPECT_EQ(cut.linkLayerType, 101);
  EXPECT_EQ(cut.rawBytes.size(), 3u);
  EXPECT_EQ(cut.originalLength, 3);
  EXPECT_EQ(cut.timestamp.secondsSince1970, 0);
  EXPECT_FALSE(cut.pcapNGTimestampResolution);
  EXPECT_FALSE(cut.pcapNGTimestampRawValue);
  // Captured: the block's room (padded to 8) when the original is longer.
  EXPECT_EQ(file.records[1].rawBytes.size(), 8u);
  EXPECT_EQ(file.records[1].originalLength, 900);
  // A section without interfaces: Ethernet.
  EXPECT_EQ(file.records[2].linkLayerType, 1);
  EXPECT_EQ(file.records[2].sectionNumber, 1u);
}

TEST(PcapNGReader, SecretsUpToTheirCap) {
  // 10 MiB is kept and the next 10 MiB refused, while 6 MiB more is kept, 16 MiB in all. After
  // that a one-byte secret is refused, and the empty one is dropped too. None of these count as
  // skipped packets.
  const Bytes tenMiB(10 << 20, 'a');
  const Bytes sixMiB(6 << 20, 'b');
  const auto file = readOK(concat({le.shb(), le.dsb(0x544c534b, tenMiB), le.dsb(1, tenMiB), le.dsb(2, sixMiB),
                                   le.dsb(3, {}), le.dsb(4, {'x'})}));
  ASSERT_EQ(file.decryptionSecrets.size(), 2u);
  EXPECT_EQ(file.decryptionSecrets[0].type, 0x544c534bu);
  EXPECT_EQ(file.decryptionSecrets[0].data.size(), tenMiB.size());
  EXPECT_EQ(file.decryptionSecrets[1].type, 2u);
  EXPECT_EQ(file.skippedPacketCount, 0);

  auto overLength = be.dsb(5, {'a', 'b', 'c', 'd'});
  // Raises the first secret's declared length past its block. That secret is dropped without
  // failing the load, and the next one is still read.
  overLength[12] = 9;
  const auto small = readOK(concat({be.shb(), overLength, be.dsb(6, {'s', 'e', 'c'})}));
  ASSERT_EQ(small.decryptionSecrets.size(), 1u);
  EXPECT_EQ(small.decryptionSecrets[0], (NativeDecryptionSecret{6, {'s', 'e', 'c'}}));
}

TEST(PcapNGReader, TimestampsFromTheFileNeverOverflow) {
  struct Case {
    std::uint8_t resolution;
    std::int64_t offset;
    std::uint64_t raw;
    double seconds;
  };
  const double max = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  // Resolution 9 is nanoseconds, and 0x89 is 1/512 s, so 1664 ticks is 3.25 s. Resolution 0 counts
  // whole seconds, and the offset adds 100. The extremes saturate at ±max instead of overflowing.
  // 127 gives 10^−127 per tick, and 0xFF with a raw value of 0 is 0.
  const Case cases[] = {
      {9, 0, 1'700'000'000'123'456'789ULL, 1'700'000'000.123456789},
      {0x89, 0, 512 * 3 + 128, 3.25},
      {0, 100, 5, 105},
      {0, std::numeric_limits<std::int64_t>::max(), ~0ULL, max},
      {0x80, std::numeric_limits<std::int64_t>::min(), 0, -max},
      {127, 0, 1, 1e-127},
      {0xFF, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(pcapNGTimestampSeconds(c.raw, c.resolution, c.offset), c.seconds) << int(c.resolution);
  }
}

TEST(PcapNGReader, EveryTruncationStopsCleanly) {
  const std::vector<Bytes> blocks = {le.shb("Netloom"), le.dsb(1, {1, 2, 3}), le.idb(1), le.epb(0, 1, packet),
                                     le.spb(packet, 5), be.shb(), be.idb(1), be.epb(0, 2, packet, comment(be, "c"))};
  Bytes full;
  std::vector<std::size_t> boundaries;
  for (const auto& block : blocks) {
    full.insert(full.end(), block.begin(), block.end());
    boundaries.push_back(full.size());
  }
  ASSERT_EQ(readOK(full).records.size(), 3u);
  // Every cut after the first section header must load. The skipped count and the reason stay
  // clear exactly at block boundaries and are both set anywhere inside a block.
  for (std::size_t cut = boundaries.front(); cut < full.size(); ++cut) {
    const auto file = readOK(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut)));
    const bool atBoundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    EXPECT_LE(file.records.size(), 3u) << cut;
    EXPECT_EQ(file.skippedPacketCount == 0, atBoundary) << cut;
    EXPECT_EQ(!file.partialLoadReason, atBoundary) << cut;
  }
}

}  // namespace
