/*
 * Tests the JSON and raw-text forms of the capture enums. Every case must round-trip, and decoding
 * accepts only the exact spelling. The export format parser falls back to pcapng for anything it
 * does not read as pcap.
 */
#include "Vantler/Model/CaptureEnums.hpp"

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using testing::expectEveryCaseRoundTrips;
using Kind = DecodeError::Kind;

TEST(CaptureEnums, EveryCaseRoundTrips) {
  expectEveryCaseRoundTrips<CaptureFileFormat>();
  expectEveryCaseRoundTrips<CaptureSource>();
  expectEveryCaseRoundTrips<CaptureLinkType>();
  expectEveryCaseRoundTrips<CaptureInterfaceAvailability>();
  expectEveryCaseRoundTrips<NetworkAddressFamily>();
  expectEveryCaseRoundTrips<LiveCaptureSessionPhase>();
  expectEveryCaseRoundTrips<OfflineCaptureDocumentPhase>();
  EXPECT_EQ(encodeJSON(LiveCaptureSessionPhase::stopping), "\"stopping\"");
  // These counts pin the number of phases, so adding or removing a phase must update them.
  EXPECT_EQ(allCases<LiveCaptureSessionPhase>().size(), 7u);
  EXPECT_EQ(allCases<OfflineCaptureDocumentPhase>().size(), 6u);
}

TEST(CaptureEnums, DecodingIsExactAndTextOnly) {
  EXPECT_EQ(decodeJSON<NetworkAddressFamily>("\"linkLayer\""), NetworkAddressFamily::linkLayer);
  // A wrong case or spelling is dataCorrupted; a number or null, not being a string, is
  // typeMismatch.
  testing::expectDecodeFailures<NetworkAddressFamily>(
      {{"\"LinkLayer\"", Kind::dataCorrupted}, {"\"link_layer\"", Kind::dataCorrupted}});
  testing::expectDecodeFailures<CaptureLinkType>({{"0", Kind::typeMismatch}});
  testing::expectDecodeFailures<CaptureInterfaceAvailability>(
      {{"\"unknown\"", Kind::dataCorrupted}, {"null", Kind::typeMismatch}});
  EXPECT_FALSE(fromRaw<CaptureFileFormat>("PCAP").has_value());
  EXPECT_FALSE(fromRaw<CaptureFileFormat>(" pcap").has_value());
}

TEST(CaptureEnums, ExportFormatParserIsLenient) {
  struct Case {
    std::optional<std::string_view> text;
    CaptureFileFormat expected;
  };
  // pcap and pcapng match in any case. Absence, empty text, a leading space or trailing characters
  // all give pcapng.
  const Case cases[] = {
      {"pcap", CaptureFileFormat::pcap},     {"PCAP", CaptureFileFormat::pcap},
      {"Pcap", CaptureFileFormat::pcap},     {std::nullopt, CaptureFileFormat::pcapng},
      {"", CaptureFileFormat::pcapng},       {"pcapng", CaptureFileFormat::pcapng},
      {"PCAPNG", CaptureFileFormat::pcapng}, {" pcap", CaptureFileFormat::pcapng},
      {"pcap1", CaptureFileFormat::pcapng},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(captureFileFormatFromExportRawValue(c.text), c.expected)
        << c.text.value_or("(absent)");
  }
  // pcap comes first in allCases, even though pcapng is the default export format.
  EXPECT_EQ(allCases<CaptureFileFormat>()[0], CaptureFileFormat::pcap);
  EXPECT_EQ(kDefaultExportFormat, CaptureFileFormat::pcapng);
}

}  // namespace
}  // namespace vantler
