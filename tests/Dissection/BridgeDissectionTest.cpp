#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

// Every fixture against `tshark -2 -n`: columns, server names and stream identifiers per packet.
class TwoPassAgainstTshark : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoPassAgainstTshark, ColumnsAndStreamsMatch) {
  const std::string name = GetParam();
  const auto packets = readFixture(name);
  const auto oracle = tsharkRows(name, "-2 -n");
  ASSERT_FALSE(packets.empty());
  ASSERT_EQ(oracle.size(), packets.size());
  auto session = makeSession();
  ASSERT_TRUE(NetloomWiresharkSessionIsAvailable(session.get())) << reasonOf(session.get());
  const auto outcome = runTwoPasses(session.get(), packets);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    EXPECT_TRUE(outcome.summaries[i].ok) << outcome.summaries[i].error;
    EXPECT_EQ(outcome.summaries[i].protocol, oracle[i].protocol);
    EXPECT_EQ(outcome.summaries[i].info, oracle[i].info);
    EXPECT_EQ(outcome.summaries[i].serverName, oracle[i].serverName);
    EXPECT_EQ(outcome.streams[i], oracle[i].streamIdentifier);
    const VisitedSummary& lent = outcome.visited[i];
    EXPECT_EQ(lent.visits, 1);
    EXPECT_TRUE(lent.row.ok) << lent.row.error;
    EXPECT_EQ(lent.row.protocol, oracle[i].protocol);
    EXPECT_EQ(lent.row.info, oracle[i].info);
    EXPECT_EQ(lent.row.serverName, oracle[i].serverName);
    EXPECT_EQ(lent.stream, oracle[i].streamIdentifier);
    const VisitedSummary& inRun = outcome.visitedInRuns[i];
    EXPECT_EQ(inRun.visits, 1);
    EXPECT_EQ(inRun.row.protocol, oracle[i].protocol);
    EXPECT_EQ(inRun.row.info, oracle[i].info);
    EXPECT_EQ(inRun.row.serverName, oracle[i].serverName);
    EXPECT_EQ(inRun.stream, oracle[i].streamIdentifier);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TwoPassAgainstTshark,
                         ::testing::Values("http.pcap", "tls.pcap", "tls-hello-retry.pcap",
                                           "dns-udp.pcap", "two-sections.pcapng",
                                           "truncated.pcap"));

// The live path: each packet is observed and summarised before the next arrives, which is what
// one-pass tshark shows.
TEST(LivePath, ObserveThenSummariseMatchesOnePass) {
  for (const char* name : {"http.pcap", "tls.pcap", "tls-hello-retry.pcap", "dns-udp.pcap"}) {
    SCOPED_TRACE(name);
    const auto packets = readFixture(name);
    const auto oracle = tsharkRows(name, "-n");
    ASSERT_EQ(oracle.size(), packets.size());
    auto session = makeSession(true);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i + 1));
      const auto context = contextFor(packets[i], 100 + i);
      ASSERT_TRUE(NetloomWiresharkSessionObservePacket(session.get(), &context));
      const auto row = summarize(session.get(), &context);
      EXPECT_EQ(row.protocol, oracle[i].protocol);
      EXPECT_EQ(row.info, oracle[i].info);
      EXPECT_EQ(row.serverName, oracle[i].serverName);
    }
  }
}

TEST(TLSDecryption, KeyLogPreferenceMatchesTshark) {
  const auto packets = readFixture("tls.pcap");
  const std::string keyLog = fixturePath("tls-keylog.txt");
  const auto oracle = tsharkRows("tls.pcap", "-2 -n -o 'tls.keylog_file:" + keyLog + "'");
  ASSERT_EQ(oracle.size(), packets.size());
  NetloomWiresharkSetTLSKeyLogFile(keyLog.c_str());
  auto session = makeSession();
  const auto outcome = runTwoPasses(session.get(), packets);
  NetloomWiresharkSetTLSKeyLogFile(nullptr);
  int decrypted = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    EXPECT_EQ(outcome.summaries[i].protocol, oracle[i].protocol);
    EXPECT_EQ(outcome.summaries[i].info, oracle[i].info);
    EXPECT_EQ(outcome.summaries[i].serverName, oracle[i].serverName);
    decrypted += oracle[i].protocol == "HTTP";
  }
  EXPECT_EQ(decrypted, 2) << "the oracle itself must show both decrypted requests";
}

TEST(TLSDecryption, SecretsBlockMatchesTsharkWithKeyLog) {
  const auto packets = readFixture("tls.pcap");
  const std::string keyLog = fixturePath("tls-keylog.txt");
  const auto oracle = tsharkRows("tls.pcap", "-2 -n -o 'tls.keylog_file:" + keyLog + "'");
  std::ifstream file(keyLog, std::ios::binary);
  const std::vector<std::uint8_t> secrets((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
  auto session = makeSession();
  constexpr std::uint32_t kTLSKeyLogSecrets = 0x544c534b;
  ASSERT_TRUE(NetloomWiresharkSessionAddDecryptionSecrets(session.get(), kTLSKeyLogSecrets,
                                                          secrets.data(), secrets.size()));
  const auto outcome = runTwoPasses(session.get(), packets);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    EXPECT_EQ(outcome.summaries[i].protocol, oracle[i].protocol);
    EXPECT_EQ(outcome.summaries[i].info, oracle[i].info);
    EXPECT_EQ(outcome.summaries[i].serverName, oracle[i].serverName);
  }
}

// The secrets block that travels inside a pcapng file, handed over as the offline document does.
TEST(TLSDecryption, SecretsBlockFromTheFileMatchesTshark) {
  const auto file = loadFixture("tls-secrets.pcapng");
  ASSERT_EQ(file.decryptionSecrets.size(), 1u);
  const auto oracle = tsharkRows("tls-secrets.pcapng", "-2 -n");
  ASSERT_EQ(oracle.size(), file.records.size());
  auto session = makeSession();
  for (const auto& secret : file.decryptionSecrets)
    ASSERT_TRUE(NetloomWiresharkSessionAddDecryptionSecrets(
        session.get(), secret.type, secret.data.data(), secret.data.size()));
  auto preempting = makeSession();  // the secrets must come back at the next acquisition
  const auto outcome = runTwoPasses(session.get(), file.records);
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    EXPECT_EQ(outcome.summaries[i].protocol, oracle[i].protocol);
    EXPECT_EQ(outcome.summaries[i].info, oracle[i].info);
  }
  EXPECT_EQ(outcome.summaries[9].protocol, "HTTP");
}

TEST(TLSDecryption, WithoutSecretsNothingIsDecrypted) {
  const auto packets = readFixture("tls.pcap");
  auto session = makeSession();
  const auto outcome = runTwoPasses(session.get(), packets);
  for (const auto& row : outcome.summaries) EXPECT_NE(row.protocol, "HTTP");
  EXPECT_EQ(outcome.summaries[3].serverName, "fixture.netloom.test");
}

}  // namespace
}  // namespace netloom::test
