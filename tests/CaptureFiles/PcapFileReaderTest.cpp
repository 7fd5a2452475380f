/*
 * Tests PcapReader, which reads a classic pcap file held in memory into a NativeCaptureFile or
 * returns an error. Header and record bytes are built with ByteWriter in either byte order. The
 * tests cover the four magic and byte-order combinations, refusals for short or unknown headers,
 * and partial loads at every truncation point. They also cover masking of the link-type field, and
 * the absence of any check of lengths against the snapshot length or against each other.
 */
#include <gtest/gtest.h>

#include "CaptureTestSupport.hpp"
#include "Vantler/CaptureFiles/PcapFileReader.hpp"

using namespace vantler;
using capturetest::ByteWriter;
using capturetest::Bytes;

namespace {

const FileURL url{"/captures/x.pcap"};

// The magic is written raw, so a test can pass one the reader does not know.
Bytes pcapHeader(std::uint32_t magic, bool little, std::uint32_t linkType = 1) {
  ByteWriter w(little);
  w.u32(magic).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(linkType);
  return w.bytes();
}

// Appends a 16-byte record header and the data to the file, with the captured length taken from
// data.size().
void addRecord(Bytes& file, bool little, std::uint32_t sec, std::uint32_t frac, const Bytes& data,
               std::uint32_t original) {
  ByteWriter w(little);
  w.u32(sec).u32(frac).u32(static_cast<std::uint32_t>(data.size())).u32(original).raw(data);
  file.insert(file.end(), w.bytes().begin(), w.bytes().end());
}

std::expected<NativeCaptureFile, NativeBridgeError> readBytes(const Bytes& bytes) {
  return PcapReader{url, bytes}.read();
}

struct MagicCase {
  std::uint32_t magic;
  bool little;
  bool nanoseconds;
};

TEST(PcapReader, ReadsAllFourMagics) {
  const MagicCase cases[] = {
      {0xA1B2C3D4, true, false}, {0xA1B2C3D4, false, false}, {0xA1B23C4D, true, true}, {0xA1B23C4D, false, true}};
  for (const auto& c : cases) {
    auto file = pcapHeader(c.magic, c.little, 105);
    // Both fractions mean half a second, so every magic yields 1.5 s. The second record's
    // 4,000,000,000 seconds is above INT32_MAX and still read as unsigned.
    addRecord(file, c.little, 1, c.nanoseconds ? 500'000'000 : 500'000, {1, 2, 3}, 60);
    addRecord(file, c.little, 4'000'000'000u, 7, {}, 0);
    const auto read = readBytes(file);
    ASSERT_TRUE(read) << c.magic << c.little;
    ASSERT_EQ(read->records.size(), 2u);
    const auto& r = read->records[0];
    EXPECT_EQ(read->format, CaptureFileFormat::pcap);
    EXPECT_EQ(r.identifier, 1u);
    EXPECT_EQ(r.packetNumber, 1u);
    EXPECT_DOUBLE_EQ(r.timestamp.secondsSince1970, 1.5);
    EXPECT_EQ(r.rawBytes.toVector(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(r.originalLength, 60);
    EXPECT_EQ(r.linkLayerType, 105);
    EXPECT_TRUE(r.isClassicPCAP);
    EXPECT_EQ(r.interfaceID, 0u);
    EXPECT_FALSE(r.interfaceName);
    EXPECT_TRUE(r.textStyle.isPlain());
    // For nanosecond files the raw value is seconds × 10^9 + fraction: 1.5 × 10^9 for the first
    // record and 4 × 10^18 + 7 for the second, which still fits in 64 bits.
    if (c.nanoseconds) {
      EXPECT_EQ(r.pcapNGTimestampResolution, 9);
      EXPECT_EQ(r.pcapNGTimestampRawValue, 1'500'000'000u);
      EXPECT_EQ(read->records[1].pcapNGTimestampRawValue, 4'000'000'000'000'000'007u);
    } else {
      EXPECT_FALSE(r.pcapNGTimestampResolution);
      EXPECT_FALSE(r.pcapNGTimestampRawValue);
    }
    EXPECT_EQ(read->records[1].identifier, 2u);
    EXPECT_TRUE(read->records[1].rawBytes.empty());
    EXPECT_EQ(read->skippedPacketCount, 0);
    EXPECT_FALSE(read->partialLoadReason);
    EXPECT_TRUE(read->decryptionSecrets.empty());
    EXPECT_EQ(read->metadata->format, "pcap");
  }
}

TEST(PcapReader, HeaderFailures) {
  struct Case {
    Bytes bytes;
    const char* message;
  };
  // Cutting the header to 23 bytes gives the same error as an empty file.
  auto shortValid = pcapHeader(0xA1B2C3D4, true);
  shortValid.resize(23);
  auto unknown = pcapHeader(0xA1B2C3D5, true);
  const Case cases[] = {
      {{}, "The capture file is shorter than a PCAP header."},
      {shortValid, "The capture file is shorter than a PCAP header."},
      {unknown, "The capture file is not PCAP or PCAPNG."},
  };
  for (const auto& c : cases) {
    const auto read = readBytes(c.bytes);
    ASSERT_FALSE(read);
    // Header failures are notAvailable errors, while the stream parser reports unusableSource.
    EXPECT_TRUE(isNativeBridgeError(read.error(), NativeBridgeErrorKind::notAvailable));
    EXPECT_EQ(read.error().localizedDescription, c.message);
  }
}

TEST(PcapReader, TruncationAtEveryPointKeepsWholeRecords) {
  auto file = pcapHeader(0xA1B2C3D4, true);
  // The records are 16 + 10 = 26, 27 and 28 bytes long, which gives the boundaries in ends;
  // ends[0] = 24 is the header alone.
  for (std::uint32_t i = 0; i < 3; ++i) addRecord(file, true, i, 0, Bytes(10 + i, 0xAB), 100);
  const std::size_t ends[] = {24, 24 + 26, 24 + 26 + 27, file.size()};
  for (std::size_t cut = 24; cut <= file.size(); ++cut) {
    const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto read = readBytes(prefix);
    ASSERT_TRUE(read);
    std::size_t whole = 0;
    while (whole + 1 < std::size(ends) && ends[whole + 1] <= cut) ++whole;
    EXPECT_EQ(read->records.size(), whole) << cut;
    // A remainder counts as one skipped packet. Under 16 bytes it is a cut header (rest 5), and
    // from 16 up it is a cut record (rest 20).
    const std::size_t rest = cut - ends[whole];
    if (rest == 0) {
      EXPECT_EQ(read->skippedPacketCount, 0) << cut;
      EXPECT_FALSE(read->partialLoadReason) << cut;
    } else {
      EXPECT_EQ(read->skippedPacketCount, 1) << cut;
      EXPECT_EQ(read->partialLoadReason, rest < 16 ? "Stopped at an incomplete packet header."
                                                   : "Stopped at a truncated packet record.")
          << cut;
    }
  }
}

TEST(PcapReader, LinkTypeKeepsLowTwentySixBits) {
  // The top bits carry FCS information; a value of 2^31 and more must not fail the load.
  auto file = pcapHeader(0xA1B2C3D4, true, 0xF0000000u | 1u);
  addRecord(file, true, 0, 0, {1}, 1);
  const auto read = readBytes(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->records.at(0).linkLayerType, 1);
}

TEST(PcapReader, NoLengthChecksBeyondTheData) {
  auto file = pcapHeader(0xA1B2C3D4, false);
  // The captured 70000 bytes exceed the header's 65535 snapshot length, and the original length of
  // 20 is below them. Both are kept as given.
  addRecord(file, false, 0, 999'999, Bytes(70000, 1), 20);
  const auto read = readBytes(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->records.at(0).rawBytes.size(), 70000u);
  EXPECT_EQ(read->records.at(0).originalLength, 20);
}

TEST(PcapReader, HugeCapturedLengthIsTruncationNotOverflow) {
  auto file = pcapHeader(0xA1B2C3D4, true);
  ByteWriter w(true);
  // A captured length of 0xFFFFFFFF with no data after it ends the load as a truncated record, not
  // as a failure.
  w.u32(0).u32(0).u32(0xFFFFFFFF).u32(0);
  file.insert(file.end(), w.bytes().begin(), w.bytes().end());
  const auto read = readBytes(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->partialLoadReason, "Stopped at a truncated packet record.");
}

}  // namespace
