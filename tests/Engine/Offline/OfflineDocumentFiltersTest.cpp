/*
 * Checks offline documents' display filters against tshark run on the same files. A filter is
 * activated under a generation number, then evaluated in batches of packet identifiers, and the
 * matching identifiers must equal tshark's frame numbers. Further tests cover the batch size limit
 * and unknown identifiers, invalid expressions, a filter activated from the load's own event
 * handler mid-load, and packet inspection that survives another document taking libwireshark over.
 * Each evaluate call carries the generation of the filter last activated, and the batch echoes it
 * back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "Vantler/Engine/Offline/NativeOfflineCaptureDocument.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;


// Runs tshark in two passes (-2) without name resolution (-n) and prints the frame number of each
// packet the display filter keeps, one per line. Blank lines are skipped.
std::vector<std::uint64_t> tsharkMatches(const std::string& path, const std::string& filter) {
  std::istringstream lines(runCommand("tshark -2 -n -r '" + path + "' -Y '" + filter +
                                      "' -T fields -e frame.number"));
  std::vector<std::uint64_t> numbers;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) numbers.push_back(std::stoull(line));
  return numbers;
}

// Matches of every packet, evaluated in batches of at most 128 identifiers.
std::vector<std::uint64_t> documentMatches(OfflineCaptureDocumentProviding& document,
                                           std::uint64_t generation) {
  // Splits the rows into batches of 128: 300 rows give batches starting at 0, 128 and 256, the
  // last holding 44 identifiers.
  const auto rows = document.packetSummaries();
  std::vector<std::uint64_t> matches;
  for (std::size_t start = 0; start < rows.size(); start += 128) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = start; i < std::min(rows.size(), start + 128); ++i)
      ids.push_back(rows[i].id());
    Answer<CoreResult<DisplayFilterMatchBatch>> answer;
    document.evaluateDisplayFilter(ids, generation, answer.callback());
    const auto batch = answer.get();
    EXPECT_TRUE(batch.has_value());
    // A failed batch ends the loop, so the result comes back short and the caller's comparison
    // fails.
    if (!batch) break;
    EXPECT_EQ(batch->generation, generation);
    // The document must evaluate every identifier it was sent, in the order sent.
    EXPECT_EQ(batch->evaluatedPacketIDs, ids);
    matches.insert(matches.end(), batch->matchingPacketIDs.begin(), batch->matchingPacketIDs.end());
  }
  return matches;
}

TEST(OfflineDocumentFilters, MatchesEqualTsharkOnTheFixtures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"applayers/dns.pcap", "dns"},
      {"applayers/dns.pcap", "dns.flags.response == 1 && tcp"},
      {"applayers/http.pcap", "http.request"},
      {"applayers/http.pcap", "tcp.len > 0"},
      {"dissection/tls-secrets.pcapng", "http"},
      {"capturefiles/loopback.pcapng", "udp || icmp"},
  };
  // Raised before each activation, so every case uses a new generation.
  std::uint64_t generation = 1;
  for (const auto& [fixture, filter] : cases) {
    SCOPED_TRACE(fixture + ": " + filter);
    auto document = loadedDocument(fixtureFile(fixture));
    ASSERT_TRUE(document);
    Answer<DisplayFilterValidation> activated;
    document->activateDisplayFilter(filter, ++generation, activated.callback());
    EXPECT_EQ(activated.get().status, DisplayFilterValidationStatus::valid);
    const auto expected = tsharkMatches(fixtureFile(fixture), filter);
    // A filter that matched nothing would let the comparison pass trivially, so tshark must find
    // at least one packet.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(documentMatches(*document, generation), expected);
    Answer<CoreResult<void>> cleared;
    // Clearing the filter must also succeed on the filtered document.
    document->clearDisplayFilter(cleared.callback());
    EXPECT_TRUE(cleared.get().has_value());
  }
}

TEST(OfflineDocumentFilters, BatchLimitsAndUnknownIdentifiers) {
  // Builds a capture of 130 packets from the DNS fixture, so identifiers 1 to 129 all exist.
  const std::string path = writeRepeatedCapture("applayers/dns.pcap", 130, "filter-130.pcap");
  auto document = loadedDocument(path);
  ASSERT_TRUE(document);
  Answer<DisplayFilterValidation> activated;
  document->activateDisplayFilter("udp", 5, activated.callback());
  ASSERT_EQ(activated.get().status, DisplayFilterValidationStatus::valid);

  // Identifiers 1 to 129 are one over the limit and are refused as a whole. Dropping the last
  // leaves exactly 128, which is accepted.
  std::vector<std::uint64_t> ids(129);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  Answer<CoreResult<DisplayFilterMatchBatch>> tooMany;
  document->evaluateDisplayFilter(ids, 5, tooMany.callback());
  const auto refused = tooMany.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (NetloomCoreError{NetloomCoreError::Code::unavailableFeature,
                                               "Display-filter batches are limited to 128 packets."}));
  ids.pop_back();
  Answer<CoreResult<DisplayFilterMatchBatch>> exactly;
  document->evaluateDisplayFilter(ids, 5, exactly.callback());
  ASSERT_TRUE(exactly.get().has_value());

  Answer<CoreResult<DisplayFilterMatchBatch>> withUnknown;
  // 99999 lies beyond the 130 packets and is left out of evaluatedPacketIDs. The others keep the
  // order they were sent in, 3 before 1.
  document->evaluateDisplayFilter({3, 99999, 1}, 5, withUnknown.callback());
  const auto batch = withUnknown.get();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->evaluatedPacketIDs, (std::vector<std::uint64_t>{3, 1}));
}

TEST(OfflineDocumentFilters, InvalidFilterValidatesAsInvalid) {
  auto document = loadedDocument(fixtureFile("applayers/http.pcap"));
  ASSERT_TRUE(document);
  Answer<DisplayFilterValidation> validated;
  // An incomplete comparison here and a dangling && below are both rejected; activation also
  // returns diagnostics.
  document->validateDisplayFilter("tcp.port ==", validated.callback());
  EXPECT_EQ(validated.get().status, DisplayFilterValidationStatus::invalid);
  Answer<DisplayFilterValidation> activated;
  document->activateDisplayFilter("http.request &&", 9, activated.callback());
  const auto validation = activated.get();
  EXPECT_EQ(validation.status, DisplayFilterValidationStatus::invalid);
  EXPECT_FALSE(validation.diagnostics.empty());
  Answer<DisplayFilterValidation> fromCore;
  // The core's own validation trims the surrounding spaces, as its normalised expression shows.
  NativeNetloomCore::create()->validateDisplayFilter("  ip.addr == 127.0.0.1 ", fromCore.callback());
  const auto coreValidation = fromCore.get();
  EXPECT_EQ(coreValidation.status, DisplayFilterValidationStatus::valid);
  EXPECT_EQ(coreValidation.normalizedExpression, "ip.addr == 127.0.0.1");
}

// A filter typed while the file loads, in the first pass (at its first progress report) or in
// the second (at the first batch), or never: the rows are tshark's all the same, the filter
// matches what tshark's does, and the document saves. (SessionCount counts the epan sessions.)
TEST(OfflineDocumentFilters, AFilterActivatedDuringTheLoadKeepsTsharksRows) {
  enum class When { never, firstPass, secondPass };
  const std::vector<std::pair<std::string, std::string>> fixtures = {
      {"applayers/http.pcap", "http.request"},
      {"applayers/dns.pcap", "dns.flags.response == 1"},
      {"applayers/websocket.pcap", "tcp.len > 0"},
  };
  std::uint64_t generation = 100;
  for (const auto& [fixture, filter] : fixtures) {
    const std::string name = std::filesystem::path(fixture).stem().string() + "-during-load.pcap";
    // 300 packets make the load long enough to have a first-pass progress report and a 128-row
    // batch in the second pass.
    const std::string path = writeRepeatedCapture(fixture, 300, name);
    ASSERT_FALSE(path.empty());
    const auto oracle = tsharkPathRows(path);
    ASSERT_EQ(oracle.size(), 300u);
    const auto expectedMatches = tsharkMatches(path, filter);
    for (const When when : {When::never, When::firstPass, When::secondPass}) {
      SCOPED_TRACE(fixture + " " + std::to_string(static_cast<int>(when)));
      const std::uint64_t active = ++generation;
      auto created = NativeOfflineCaptureDocument::create(*FileURL::fromPath(path), false);
      ASSERT_TRUE(created.has_value()) << created.error().message;
      std::shared_ptr<OfflineCaptureDocumentProviding> document = *created;
      // These are the event texts of the first progress report of the first pass and of the first
      // 128-row batch.
      const std::string trigger =
          when == When::firstPass ? "progress loading 0" : "batch append 128";
      auto activation = std::make_shared<std::optional<DisplayFilterValidation>>();
      std::weak_ptr<OfflineCaptureDocumentProviding> weak = document;
      // The handler holds only a weak pointer, so it does not keep the document alive. It
      // activates at the first matching event and blocks in get until the answer arrives, while
      // the load is still running.
      document->setEventHandler([=, filter = filter](PacketIngestEventResult event) {
        // Once an activation is stored, later events with the same text do nothing.
        if (when == When::never || activation->has_value() || eventText(event) != trigger) return;
        Answer<DisplayFilterValidation> activated;
        if (auto locked = weak.lock()) locked->activateDisplayFilter(filter, active, activated.callback());
        *activation = activated.get();
      });
      Answer<CoreResult<PacketSummaryArray>> loaded;
      document->open(loaded.callback());
      const auto rows = loaded.get();
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      // The handler is cleared after the load so no later event reaches it.
      document->setEventHandler({});

      ASSERT_EQ(rows->size(), oracle.size());
      std::size_t differing = 0;
      for (std::size_t i = 0; i < oracle.size(); ++i) {
        const auto& row = (*rows)[i];
        std::optional<std::uint64_t> stream;
        if (row.followStreamID())
          stream = (std::uint64_t{row.followStreamID()->streamProtocol == FollowStreamProtocol::udp}
                    << 32) | row.followStreamID()->streamID;
        // A missing protocol summary counts as the empty string.
        if (row.protocolSummary().value_or("") != oracle[i].protocol ||
            row.infoSummary() != oracle[i].info || stream != oracle[i].streamIdentifier)
          ++differing;
      }
      EXPECT_EQ(differing, 0u) << "rows that differ from tshark";
      // The load must have finished, not left a partial result.
      EXPECT_FALSE(document->loadProgress().isPartialResult);

      // Without a mid-load trigger, the filter is activated now, after the load, so all three
      // cases are checked the same way below.
      if (when == When::never) {
        Answer<DisplayFilterValidation> activated;
        document->activateDisplayFilter(filter, active, activated.callback());
        *activation = activated.get();
      }
      ASSERT_TRUE(activation->has_value());
      EXPECT_EQ((*activation)->status, DisplayFilterValidationStatus::valid);
      // Matches come from the generation activated in this iteration, whenever that happened.
      EXPECT_EQ(documentMatches(*document, active), expectedMatches);

      Answer<CoreResult<void>> saved;
      // Saving in place must still work after a filter was activated mid-load.
      document->save(saved.callback());
      const auto result = saved.get();
      EXPECT_TRUE(result.has_value()) << result.error().message;
    }
  }
}

// Inspection comes from libwireshark's tree, also after another document took libwireshark
// over (the session is rebuilt for it).
TEST(OfflineDocumentFilters, InspectionIsLibwiresharksTree) {
  auto document = loadedDocument(fixtureFile("dissection/tls-secrets.pcapng"));
  ASSERT_TRUE(document);
  auto inspect = [&](std::uint64_t id) {
    Answer<CoreResult<PacketInspection>> answer;
    document->inspectPacket(id, answer.callback());
    return answer.get();
  };
  const auto rows = document->packetSummaries();
  // 0 stands for no HTTP row found.
  std::uint64_t httpRow = 0;
  for (const auto& row : rows)
    if (row.protocolSummary() && row.protocolSummary()->find("HTTP") != std::string::npos) {
      httpRow = row.id();
      break;
    }
  ASSERT_NE(httpRow, 0u);
  const auto first = inspect(httpRow);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->detailNodes.empty());
  EXPECT_EQ(first->detailNodes.front().kind, PacketDetailNodeKind::layer);
  // There must be at least two byte views, the frame and the decrypted TLS data, with the frame's
  // first.
  EXPECT_GE(first->byteViews.size(), 2u) << "frame and decrypted TLS";
  EXPECT_EQ(first->byteViews.front().id, "frame");

  // Loading a second document takes libwireshark over. Inspecting the first document again must
  // rebuild its session and give the same tree and bytes.
  auto other = loadedDocument(fixtureFile("applayers/dns.pcap"));
  ASSERT_TRUE(other);
  const auto again = inspect(httpRow);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->detailNodes, first->detailNodes);
  EXPECT_EQ(again->byteViews, first->byteViews);
}

}  // namespace
}  // namespace netloom::test
