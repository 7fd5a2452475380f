#pragma once

// Fixtures read through the capture-file readers, the tshark oracle, and one personal
// configuration directory for the whole test process (libwireshark starts once per process).

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"
#include "Vantler/Dissection/WiresharkPacketContextFill.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace netloom::test {

inline std::string fixturePath(const std::string& name) {
  // Appended, not chained: g++ 12 warns falsely (-Warray-bounds) on chained temporaries.
  std::string path(NETLOOM_FIXTURES_DIR "/dissection/");
  path += name;
  return path;
}

// The fixture as the capture-file readers load it.
inline vantler::NativeCaptureFile loadFixture(const std::string& name) {
  auto loaded = vantler::loadCaptureFile(*vantler::FileURL::fromPath(fixturePath(name)));
  return loaded ? std::move(*loaded) : vantler::NativeCaptureFile{};
}

using FixturePacket = vantler::NativePacketRecord;

inline std::vector<FixturePacket> readFixture(const std::string& name) {
  return loadFixture(name).records;
}

// The bridge context of a record, under another packet identifier. It borrows the record.
inline NetloomWiresharkPacketContext contextFor(const FixturePacket& packet,
                                                std::uint64_t identifier) {
  NetloomWiresharkPacketContext context = vantler::packetContextFromRecord(packet);
  context.packetIdentifier = identifier;
  return context;
}

inline vantler::NativePacketRecord recordFor(const FixturePacket& packet,
                                             std::uint64_t identifier) {
  vantler::NativePacketRecord record = packet;
  record.identifier = identifier;
  return record;
}

inline const std::string& configurationDirectory() {
  static const std::string directory = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "netloom-ws-XXXXXX").string();
    return std::string(mkdtemp(pattern.data()));
  }();
  return directory;
}

// An empty home for tshark, so that no personal preference colours the oracle.
inline std::string runCommand(const std::string& command) {
  const std::string full = "HOME=" + configurationDirectory() +
                           " XDG_CONFIG_HOME=" + configurationDirectory() + " " + command +
                           " 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(full.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

struct OracleRow {
  std::string protocol;
  std::string info;
  std::optional<std::uint64_t> streamIdentifier;
  std::string serverName;
};

// tshark's output, a line per packet, split at its tabs into `count` fields.
inline std::vector<std::vector<std::string>> tsharkLines(const std::string& command,
                                                         std::size_t count) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream output(runCommand(command));
  std::string line;
  while (std::getline(output, line)) {
    std::vector<std::string>& fields = lines.emplace_back();
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    fields.resize(count);
  }
  return lines;
}

// tshark's protocol and info columns with the bridge's stream identifier per packet.
inline std::vector<OracleRow> tsharkRows(const std::string& name, const std::string& options) {
  std::vector<OracleRow> rows;
  for (const auto& fields : tsharkLines(
           "tshark " + options + " -r '" + fixturePath(name) +
               "' -T fields -E separator=/t -e _ws.col.Protocol -e _ws.col.Info -e tcp.stream"
               " -e udp.stream -e tls.handshake.extensions_server_name",
           5)) {
    OracleRow row{fields[0], fields[1], std::nullopt, fields[4]};
    if (!fields[2].empty()) row.streamIdentifier = std::stoull(fields[2]);
    if (!fields[3].empty())
      row.streamIdentifier = (std::uint64_t{1} << 32) | std::stoull(fields[3]);
    rows.push_back(row);
  }
  return rows;
}

// The rows of plain `tshark <options>`: its protocol and info columns from a dissection without
// a tree (its fields output builds one), and the packet's first TLS server name.
inline std::vector<OracleRow> tsharkPlainRows(const std::string& name, const std::string& options) {
  const std::string command = "tshark " + options + " -r '" + fixturePath(name) + "'";
  std::vector<OracleRow> rows;
  for (const auto& columns : tsharkLines(
           command + " -o 'gui.column.format:\"Protocol\",\"%p\",\"Info\",\"%i\"' -T tabs", 2))
    rows.push_back({columns[0], columns[1], std::nullopt, {}});
  const auto names = tsharkLines(
      command + " -T fields -E occurrence=f -e tls.handshake.extensions_server_name", 1);
  if (names.size() != rows.size()) return {};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].serverName = names[i][0];
  return rows;
}

struct SessionDeleter {
  void operator()(NetloomWiresharkSession* session) const {
    NetloomWiresharkSessionDestroy(session);
  }
};
using SessionHandle = std::unique_ptr<NetloomWiresharkSession, SessionDeleter>;

inline SessionHandle makeSession(bool live = false, bool disabled = false) {
  return SessionHandle(
      NetloomWiresharkSessionCreate(disabled, live, configurationDirectory().c_str()));
}

inline std::string reasonOf(NetloomWiresharkSession* session) {
  char* text = NetloomWiresharkSessionUnavailableReason(session);
  std::string reason = text ? text : "";
  free(text);
  return reason;
}

struct SummaryRow {
  bool ok = false;
  std::string protocol;
  std::string info;
  std::string serverName;
  std::string error;
};

inline SummaryRow summarize(NetloomWiresharkSession* session,
                            const NetloomWiresharkPacketContext* context) {
  NetloomWiresharkSummaryResult* result = NetloomWiresharkSessionSummarizePacket(session, context);
  SummaryRow row;
  if (result == nullptr) return row;
  row.ok = result->ok;
  if (result->protocol) row.protocol = result->protocol;
  if (result->info) row.info = result->info;
  if (result->serverName) row.serverName = result->serverName;
  if (result->error) row.error = result->error;
  NetloomWiresharkSummaryResultDestroy(result);
  return row;
}

// A summary as the visiting call lends it, with the packet's stream and how often it came.
struct VisitedSummary {
  SummaryRow row;
  std::optional<std::uint64_t> stream;
  int visits = 0;
};

inline void noteVisit(VisitedSummary& seen, const NetloomWiresharkSummaryView& view) {
  seen.visits += 1;
  seen.row.ok = view.ok;
  if (view.protocol) seen.row.protocol = view.protocol;
  if (view.info) seen.row.info = view.info;
  if (view.serverName) seen.row.serverName = view.serverName;
  if (view.error) seen.row.error = view.error;
  if (view.hasStreamIdentifier) seen.stream = view.streamIdentifier;
}

inline VisitedSummary visitSummary(NetloomWiresharkSession* session,
                                   const NetloomWiresharkPacketContext* context) {
  VisitedSummary seen;
  NetloomWiresharkSessionVisitPacketSummary(
      session, context,
      [](void* data, const NetloomWiresharkSummaryView* view) {
        noteVisit(*static_cast<VisitedSummary*>(data), *view);
      },
      &seen);
  return seen;
}

// The summaries of `contexts` as runs of `runLength` lend them; a failed summary ends its run,
// and the next run starts after it.
inline std::vector<VisitedSummary> visitSummaryRuns(
    NetloomWiresharkSession* session, const std::vector<NetloomWiresharkPacketContext>& contexts,
    std::size_t runLength) {
  std::vector<VisitedSummary> seen(contexts.size());
  for (std::size_t at = 0; at < contexts.size();) {
    struct Run {
      VisitedSummary* first;
      std::size_t length;
    } run{seen.data() + at, std::min(runLength, contexts.size() - at)};
    const std::size_t visited = NetloomWiresharkSessionVisitPacketSummaries(
        session, contexts.data() + at, run.length,
        [](void* data, size_t index, const NetloomWiresharkSummaryView* view) {
          const auto& run = *static_cast<Run*>(data);
          if (index < run.length) noteVisit(run.first[index], *view);
          return true;
        },
        &run);
    if (visited == 0) break;
    at += visited;
  }
  return seen;
}

// Observes every packet in order, finishes the first pass, then summarises each packet, once
// lent and once copied.
struct TwoPassOutcome {
  std::vector<SummaryRow> summaries;
  std::vector<std::optional<std::uint64_t>> streams;
  std::vector<VisitedSummary> visited;
  std::vector<VisitedSummary> visitedInRuns;  // runs of five
};

inline TwoPassOutcome runTwoPasses(NetloomWiresharkSession* session,
                                   const std::vector<FixturePacket>& packets) {
  TwoPassOutcome outcome;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto context = contextFor(packets[i], i + 1);
    NetloomWiresharkSessionObservePacket(session, &context);
    NetloomWiresharkStreamIndexResultDestroy(
        NetloomWiresharkSessionCopyPendingStreamIndexUpdates(session));
  }
  NetloomWiresharkSessionFinishFirstPass(session);
  std::vector<NetloomWiresharkPacketContext> contexts;
  for (std::size_t i = 0; i < packets.size(); ++i) contexts.push_back(contextFor(packets[i], i + 1));
  outcome.visitedInRuns = visitSummaryRuns(session, contexts, 5);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto context = contextFor(packets[i], i + 1);
    outcome.visited.push_back(visitSummary(session, &context));
    outcome.summaries.push_back(summarize(session, &context));
    std::uint64_t stream = 0;
    outcome.streams.push_back(NetloomWiresharkSessionStreamIdentifier(session, i + 1, &stream)
                                  ? std::optional(stream)
                                  : std::nullopt);
  }
  return outcome;
}

}  // namespace netloom::test
