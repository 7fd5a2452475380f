/*
 * Compares the dissection bridge's per-packet rows with tshark output for the same fixture files,
 * across the two-pass offline path, the one-pass live path and TLS decryption fed by a key log
 * file or by secrets blocks. runTwoPasses gives three views of each packet, the summary and the
 * rows in visited and visitedInRuns, and each is checked against the oracle row for protocol,
 * info, server name and, where present, stream identifier. Tests that set the global key log path
 * clear it again once their passes end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <epan/column-utils.h>

#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

// Every fixture against `tshark -2 -n`: columns, server names and stream identifiers per packet.
class TwoPassAgainstTshark : public ::testing::TestWithParam<const char*> {};

// The oracle must hold one row per packet, or the index-by-index comparison below would pair the
// wrong packets.
TEST_P(TwoPassAgainstTshark, ColumnsAndStreamsMatch) {
  const std::string name = GetParam();
  const auto packets = readFixture(name);
  const auto oracle = tsharkRows(name, "-2 -n");
  ASSERT_FALSE(packets.empty());
  ASSERT_EQ(oracle.size(), packets.size());
  auto session = makeSession();
  // Stops early with the session's stated reason when the bridge is unavailable.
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
    // A visit count of 1 shows the packet reached the visitor once, neither skipped nor repeated.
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

// Every TLS fixture, decrypted too where it has a key log: the rows are plain `tshark -2 -n`'s,
// whose columns come from a dissection without a tree, and each names the server that tshark
// finds in its packet. Secrets inside a file reach the session as a document hands them over.
struct TLSFixture {
  const char* name;
  const char* keyLog;
};

class TLSRowsAgainstPlainTshark : public ::testing::TestWithParam<TLSFixture> {};

TEST_P(TLSRowsAgainstPlainTshark, ColumnsAndServerNamesMatch) {
  const auto [name, keyLog] = GetParam();
  const auto file = loadFixture(name);
  // Without a key log tshark gets no tls.keylog_file preference, so its rows stay encrypted too.
  const std::string keyLogPath = keyLog != nullptr ? fixturePath(keyLog) : "";
  const auto oracle = tsharkPlainRows(
      name, keyLog != nullptr ? "-2 -n -o 'tls.keylog_file:" + keyLogPath + "'" : "-2 -n");
  ASSERT_FALSE(file.records.empty());
  ASSERT_EQ(oracle.size(), file.records.size());
  auto session = makeSession();
  // Secrets blocks from the file go in before any packet is dissected.
  for (const auto& secret : file.decryptionSecrets)
    ASSERT_TRUE(NetloomWiresharkSessionAddDecryptionSecrets(
        session.get(), secret.type, secret.data.data(), secret.data.size()));
  // The key log applies to the active session at once: it stays set through both passes.
  if (keyLog != nullptr) NetloomWiresharkSetTLSKeyLogFile(keyLogPath.c_str());
  const auto outcome = runTwoPasses(session.get(), file.records);
  // The setter takes no session, so clearing it here keeps the path from outliving this test.
  NetloomWiresharkSetTLSKeyLogFile(nullptr);
  std::size_t named = 0;
  for (std::size_t i = 0; i < oracle.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    // All three views of the packet must equal the same plain tshark row.
    for (const SummaryRow* row :
         {&outcome.summaries[i], &outcome.visited[i].row, &outcome.visitedInRuns[i].row}) {
      EXPECT_EQ(row->protocol, oracle[i].protocol);
      EXPECT_EQ(row->info, oracle[i].info);
      EXPECT_EQ(row->serverName, oracle[i].serverName);
    }
    // At least one row must name a server, so a fixture whose server name never appears fails.
    named += !oracle[i].serverName.empty();
  }
  EXPECT_GT(named, 0u) << "a TLS fixture names its server";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TLSRowsAgainstPlainTshark,
    ::testing::Values(TLSFixture{"tls.pcap", nullptr}, TLSFixture{"tls.pcap", "tls-keylog.txt"},
                      TLSFixture{"tls-hello-retry.pcap", nullptr},
                      TLSFixture{"tls-full-info.pcap", nullptr},
                      TLSFixture{"tls-secrets.pcapng", nullptr},
                      TLSFixture{"../applayers/tls.pcap", nullptr},
                      TLSFixture{"../applayers/tls.pcap", "../applayers/tls.keylog"},
                      TLSFixture{"../demo/sample.pcapng", nullptr},
                      TLSFixture{"../demo/sample.pcapng", "../applayers/tls.keylog"}));

// The fixture's second client hello is cut from an info column full to its last character.
TEST(TLSRowsAgainstPlainTshark, FullInfoFixtureHidesItsHello) {
  const auto oracle = tsharkPlainRows("tls-full-info.pcap", "-2 -n");
  ASSERT_EQ(oracle.size(), 8u);
  // COL_MAX_INFO_LEN counts the terminating NUL, so a full info column holds COL_MAX_INFO_LEN - 1
  // characters; the server name still shows on row 8 although its hello is missing from the info
  // text.
  EXPECT_EQ(oracle[7].info.size(), std::size_t{COL_MAX_INFO_LEN - 1});
  EXPECT_EQ(oracle[7].info.find("Client Hello"), std::string::npos);
  EXPECT_EQ(oracle[7].serverName, "retry.netloom.test");
}

// The live path: each packet is observed and summarised before the next arrives, which is what
// one-pass tshark shows.
TEST(LivePath, ObserveThenSummariseMatchesOnePass) {
  for (const char* name : {"http.pcap", "tls.pcap", "tls-hello-retry.pcap", "dns-udp.pcap"}) {
    SCOPED_TRACE(name);
    const auto packets = readFixture(name);
    // One-pass tshark is the oracle here, since each packet is summarised before later ones are
    // seen.
    const auto oracle = tsharkRows(name, "-n");
    ASSERT_EQ(oracle.size(), packets.size());
    auto session = makeSession(true);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i + 1));
      const auto context = contextFor(packets[i], 100 + i);
      // Observing must succeed before the packet is summarised, matching the order a live capture
      // delivers.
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
  // Here the path is set before the session is made, unlike the fixture test above, which sets it
  // on an active session.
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
    // Exactly two HTTP rows prove the oracle itself decrypted, so agreement is not just two
    // encrypted runs matching.
    decrypted += oracle[i].protocol == "HTTP";
  }
  EXPECT_EQ(decrypted, 2) << "the oracle itself must show both decrypted requests";
}

TEST(TLSDecryption, SecretsBlockMatchesTsharkWithKeyLog) {
  const auto packets = readFixture("tls.pcap");
  const std::string keyLog = fixturePath("tls-keylog.txt");
  const auto oracle = tsharkRows("tls.pcap", "-2 -n -o 'tls.keylog_file:" + keyLog + "'");
  // The raw key log bytes go in as a secrets block of the TLS key log type instead of through the
  // global path.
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
  // The passes run on the first session only after the second exists, so correct decrypted rows
  // depend on the first session's secrets being in force again.
  const auto outcome = runTwoPasses(session.get(), file.records);
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    EXPECT_EQ(outcome.summaries[i].protocol, oracle[i].protocol);
    EXPECT_EQ(outcome.summaries[i].info, oracle[i].info);
  }
  // The tenth row must read HTTP, showing that decryption took place and not just that the rows
  // agree with tshark.
  EXPECT_EQ(outcome.summaries[9].protocol, "HTTP");
}

TEST(TLSDecryption, WithoutSecretsNothingIsDecrypted) {
  const auto packets = readFixture("tls.pcap");
  auto session = makeSession();
  const auto outcome = runTwoPasses(session.get(), packets);
  // Without a key log or secrets no row may decode as HTTP, yet the fourth row still names its
  // server.
  for (const auto& row : outcome.summaries) EXPECT_NE(row.protocol, "HTTP");
  EXPECT_EQ(outcome.summaries[3].serverName, "fixture.netloom.test");
}

}  // namespace
}  // namespace netloom::test
