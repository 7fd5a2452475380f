#include "Vantler/Analyzer/StreamID.hpp"

#include <gtest/gtest.h>

namespace {

using vantler::computeStreamID;

TEST(StreamID, KnownValuesAgreeInBothDirections) {
  EXPECT_EQ(computeStreamID(6, "10.0.0.2", 80, "10.0.0.1", 1234), 3708795186u);
  EXPECT_EQ(computeStreamID(6, "10.0.0.1", 1234, "10.0.0.2", 80), 3708795186u);
  EXPECT_EQ(computeStreamID(17, "192.168.1.10", 53000, "8.8.8.8", 53), 3282982293u);
  EXPECT_EQ(computeStreamID(17, "8.8.8.8", 53, "192.168.1.10", 53000), 3282982293u);
}

TEST(StreamID, AddressCaseAndProtocolMatter) {
  EXPECT_EQ(computeStreamID(6, "FE80::1", 443, "2001:DB8::2", 5000),
            computeStreamID(6, "fe80::1", 443, "2001:db8::2", 5000));
  EXPECT_NE(computeStreamID(6, "10.0.0.1", 1, "10.0.0.2", 2),
            computeStreamID(17, "10.0.0.1", 1, "10.0.0.2", 2));
  // Ports are part of the text, not only the addresses.
  EXPECT_NE(computeStreamID(6, "10.0.0.1", 1, "10.0.0.2", 2),
            computeStreamID(6, "10.0.0.1", 1, "10.0.0.2", 3));
}

}  // namespace
