/*
 * Checks loadCaptureFile against Wireshark's command-line tools on each fixture. Per frame, the
 * test compares time, lengths, interface, encapsulation and, where enabled, the comment with
 * tshark's output. For the whole file, it compares file type, packet count, total wire bytes and
 * capture application with capinfos. The oracle test is skipped when tshark is missing. Two plain
 * tests pin the skip counts, partial-load reasons and secrets of several fixtures, and the
 * comments, styles, sections and link types of the hand-made two-sections file.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "CaptureTestSupport.hpp"
#include "OracleSupport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

using namespace vantler;
using namespace capturetest;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(NETLOOM_FIXTURES_DIR) / "capturefiles";

// Our link-layer types beside wiretap's encapsulation numbers.
const std::map<std::int32_t, std::string> encapsulations = {{1, "1"}, {101, "7"}};

// Seconds, a dot, and nine zero-padded nanosecond digits: 12 s and 5000 ns give "12.000005000".
std::string timeText(const NativePacketRecord& r) {
  const auto t = recordTimestampComponents(r);
  return fmt::format("{}.{:09}", t.seconds, t.nanoseconds);
}

// A missing comment becomes the empty string; each line feed becomes the two characters backslash
// and n, so the result can be compared with tshark's comment field.
std::string escapedComment(const std::optional<std::string>& comment) {
  std::string out;
  for (char c : comment.value_or("")) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

struct OracleCase {
  const char* file;
  bool compareComments;  // off where our reading differs on purpose (checked by name below)
};

class CaptureFileOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(CaptureFileOracle, RecordsMatchTsharkAndCapinfos) {
  if (!tsharkAvailable()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
  const auto path = fixtures / GetParam().file;
  const auto loaded = loadCaptureFile(FileURL{path});
  ASSERT_TRUE(loaded) << loaded.error().localizedDescription;
  const auto frames = tsharkFrames(path);
  ASSERT_EQ(loaded->records.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& r = loaded->records[i];
    const auto& f = frames[i];
    SCOPED_TRACE(fmt::format("{} frame {}", GetParam().file, i + 1));
    // Simple packet blocks carry no time: tshark prints none, we say 1970.
    EXPECT_EQ(f.timeEpoch.empty() ? "0.000000000" : f.timeEpoch, timeText(r));
    EXPECT_EQ(f.length, std::to_string(r.originalLength));
    EXPECT_EQ(f.capturedLength, std::to_string(r.rawBytes.size()));
    // Classic pcap has no interfaces: tshark prints none, we say 0.
    EXPECT_EQ(f.interfaceID.empty() ? "0" : f.interfaceID, std::to_string(r.interfaceID));
    // at() throws for a link type missing from the map, which fails the test instead of comparing
    // against an empty value.
    EXPECT_EQ(f.encapsulation, encapsulations.at(r.linkLayerType));
    if (GetParam().compareComments) {
      EXPECT_EQ(f.comment, escapedComment(r.packetComment));
    }
  }
  // capinfos: file type, packet count, bytes on the wire, capture application.
  const auto info = splitOn(commandOutput("capinfos -T -r -M -t -c -d '" + path.string() + "'"), '\t');
  ASSERT_GE(info.size(), 4u);
  const bool classic = loaded->format == CaptureFileFormat::pcap;
  // For classic files, the expected type is "nsecpcap" when the first record carries a timestamp
  // resolution, and "pcap" otherwise.
  EXPECT_EQ(info[1], classic ? (loaded->records.at(0).pcapNGTimestampResolution ? "nsecpcap" : "pcap") : "pcapng");
  EXPECT_EQ(info[2], std::to_string(loaded->records.size()));
  std::size_t dataBytes = 0;
  for (const auto& r : loaded->records) dataBytes += static_cast<std::size_t>(r.originalLength);
  // Only the text before the first line feed is compared.
  EXPECT_EQ(info[3].substr(0, info[3].find_first_of("\n")), std::to_string(dataBytes));
  const auto extra = splitOn(commandOutput("capinfos -T -r -F '" + path.string() + "'"), '\t');
  // Field 4 of this second run is the capture application; when it is absent or empty, the
  // metadata check is skipped.
  const std::string application = extra.size() > 4 ? extra[4].substr(0, extra[4].find('\n')) : "";
  if (!application.empty()) {
    EXPECT_EQ(loaded->metadata->captureApplication, application);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CaptureFileOracle,
    ::testing::Values(OracleCase{"loopback.pcapng", true}, OracleCase{"loopback-usec-le.pcap", true},
                      OracleCase{"loopback-usec-be.pcap", true}, OracleCase{"loopback-nsec-le.pcap", true},
                      OracleCase{"loopback-nsec-be.pcap", true}, OracleCase{"comments.pcapng", true},
                      OracleCase{"secrets.pcapng", true}, OracleCase{"rawip.pcapng", true},
                      OracleCase{"merged.pcapng", true}, OracleCase{"concatenated.pcapng", true},
                      OracleCase{"truncated-record.pcap", true}, OracleCase{"truncated-block.pcapng", true},
                      OracleCase{"big-endian-simple.pcapng", true}, OracleCase{"two-sections.pcapng", false}),
    [](const auto& info) {
      // Test names must be identifiers, so "loopback-usec-le.pcap" becomes
      // "loopback_usec_le_pcap".
      std::string name = info.param.file;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(CaptureFileFixtures, PartialLoadsAndSecrets) {
  struct Case {
    const char* file;
    std::int64_t skipped;
    std::optional<std::string> reason;
    std::size_t secrets;
  };
  const Case cases[] = {
      {"truncated-record.pcap", 1, "Stopped at a truncated packet record.", 0},
      {"truncated-block.pcapng", 2, "Stopped at an invalid PCAPNG block length.", 0},
      {"big-endian-simple.pcapng", 2, "Stopped at an invalid PCAPNG block length.", 0},
      {"secrets.pcapng", 0, std::nullopt, 1},
      {"two-sections.pcapng", 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    // Every fixture must still load; a partial load shows up only in the skipped count and the
    // reason.
    const auto loaded = loadCaptureFile(FileURL{fixtures / c.file});
    ASSERT_TRUE(loaded) << c.file;
    EXPECT_EQ(loaded->skippedPacketCount, c.skipped) << c.file;
    EXPECT_EQ(loaded->partialLoadReason, c.reason) << c.file;
    EXPECT_EQ(loaded->decryptionSecrets.size(), c.secrets) << c.file;
  }
  const auto secrets = loadCaptureFile(FileURL{fixtures / "secrets.pcapng"});
  ASSERT_TRUE(secrets);
  // The first secret's type must come through unchanged.
  EXPECT_EQ(secrets->decryptionSecrets.at(0).type, 0x544c534bu);
}

// The hand-made file's comments, where we read differently from tshark on purpose: markers in
// our own section become styles, and several comments of one packet are joined by line feeds
// (tshark joins them with commas).
TEST(CaptureFileFixtures, TwoSectionsCommentsAndStyles) {
  const auto loaded = loadCaptureFile(FileURL{fixtures / "two-sections.pcapng"});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->records.size(), 7u);
  struct Expected {
    std::optional<std::string> comment;
    PacketTextStyle style;
    std::uint32_t section;
    std::int32_t linkType;
  };
  // The first four records belong to section 0 and the last three to section 1; only record 1 has
  // link type 101.
  const Expected expected[] = {
      {"hello", {PacketHighlightColor::red, false}, 0, 1},
      {"[Netloom:text-style:v2:blue:1]", PacketTextStyle::plain(), 0, 101},
      {std::nullopt, {std::nullopt, true}, 0, 1},
      {std::nullopt, PacketTextStyle::plain(), 0, 1},
      {"first\nsecond", PacketTextStyle::plain(), 1, 1},
      {"kept\n[Netloom:text-style:v2:red:0]", PacketTextStyle::plain(), 1, 1},
      {std::nullopt, PacketTextStyle::plain(), 1, 1},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& r = loaded->records[i];
    EXPECT_EQ(r.packetComment, expected[i].comment) << i;
    EXPECT_EQ(r.textStyle, expected[i].style) << i;
    EXPECT_EQ(r.sectionNumber, expected[i].section) << i;
    EXPECT_EQ(r.linkLayerType, expected[i].linkType) << i;
  }
  // Record 1 is the only record whose flags are checked.
  EXPECT_EQ(loaded->records[1].packetFlags, 1u);
  EXPECT_EQ(loaded->records[4].pcapNGTimestampOffsetSeconds, 1'600'000'000);
  EXPECT_EQ(loaded->metadata->captureApplication, "Netloom");
  // The summary carries no skip or reason text, since this file loads whole.
  EXPECT_EQ(loaded->loadSummaryText("Loaded"), "Loaded 7 packets from two-sections.pcapng.");
}

}  // namespace
