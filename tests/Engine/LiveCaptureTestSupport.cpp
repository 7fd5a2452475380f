#include "LiveCaptureTestSupport.hpp"

#include <gtest/gtest.h>

namespace netloom::test {

using vantler::NativePacketRecord;

NativePacketRecord liveRecord(std::uint64_t identifier, std::vector<std::uint8_t> bytes,
                              const std::string& interfaceName) {
  NativePacketRecord record;
  record.identifier = identifier;
  record.packetNumber = identifier;
  record.timestamp = {1'700'000'000.0 + static_cast<double>(identifier) / 1000.0};
  record.originalLength = static_cast<std::int64_t>(bytes.size());
  record.rawBytes = vantler::SharedBytes(bytes);
  record.linkLayerType = 1;
  record.interfaceIdentifier = interfaceName;
  record.interfaceName = interfaceName;
  return record;
}

std::vector<std::uint8_t> countingBytes(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

void expectSameRecord(const NativePacketRecord& actual, const NativePacketRecord& expected) {
  SCOPED_TRACE("packet " + std::to_string(expected.identifier));
  EXPECT_EQ(actual.identifier, expected.identifier);
  EXPECT_EQ(actual.packetNumber, expected.packetNumber);
  EXPECT_EQ(actual.timestamp, expected.timestamp);
  EXPECT_EQ(actual.rawBytes.toVector(), expected.rawBytes.toVector());
  EXPECT_EQ(actual.originalLength, expected.originalLength);
  EXPECT_EQ(actual.linkLayerType, expected.linkLayerType);
  EXPECT_EQ(actual.interfaceIdentifier, expected.interfaceIdentifier);
  EXPECT_EQ(actual.interfaceName, expected.interfaceName);
  EXPECT_EQ(actual.packetComment, expected.packetComment);
  EXPECT_EQ(actual.interfaceID, expected.interfaceID);
  EXPECT_EQ(actual.sectionNumber, expected.sectionNumber);
  EXPECT_EQ(actual.pcapNGTimestampResolution, expected.pcapNGTimestampResolution);
  EXPECT_EQ(actual.pcapNGTimestampOffsetSeconds, expected.pcapNGTimestampOffsetSeconds);
  EXPECT_EQ(actual.pcapNGTimestampRawValue, expected.pcapNGTimestampRawValue);
  EXPECT_EQ(actual.textStyle, expected.textStyle);
  EXPECT_EQ(actual.interfaceDescription, expected.interfaceDescription);
  EXPECT_EQ(actual.packetFlags, expected.packetFlags);
  EXPECT_EQ(actual.isClassicPCAP, expected.isClassicPCAP);
  EXPECT_EQ(actual.remoteCapture, expected.remoteCapture);
}

}  // namespace netloom::test
