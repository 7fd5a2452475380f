/*
 * Registers stream packets and stream follow. Packets reuses the shared packet query options and
 * adds a positional stream ID that overrides any stream selection made in the query. Follow sends
 * one packet ID together with protocol, direction and encoding choices, plus caps on bytes and
 * records. Follow's caps default to their maxima, and it runs under a timeout of 300, longer than
 * the default.
 */
#include <array>
#include <optional>
#include <string>

#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Commands/NetloomCLIPacketQueryOptions.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

constexpr std::int64_t streamFollowTimeout = 300;
// 4 × 1024 × 1024 bytes, used both as the default for --max-bytes and as its upper bound.
constexpr std::int64_t largestFollowBytes = 4194304;
// Used both as the default for --max-records and as its upper bound.
constexpr std::int64_t largestFollowRecords = 10000;

// The spelling is the value sent, so the enumerations are their spellings.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> streamTransportNames{{
    {"auto", "auto"}, {"tcp", "tcp"}, {"udp", "udp"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> streamFollowDirectionNames{{
    {"both", "both"}, {"client-to-server", "client-to-server"}, {"server-to-client", "server-to-client"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> streamFollowEncodingNames{{
    {"text", "text"}, {"hex", "hex"}, {"base64", "base64"}}};

struct StreamPacketsCommand : NetloomCLIRequestCommand {
  // Filled by the unsigned 32-bit positional. Only the query options go through validate.
  std::uint32_t streamID = 0;
  NetloomCLIPacketQueryOptions query;

  void declareOptions(NetloomCLIOptions& options) override {
    options.unsigned32Positional("stream-id", "TCP or UDP stream ID.", streamID);
    query.declare(options);
  }
  NetloomCLIValidation validate() const override { return query.validate(); }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // Paging is always on for stream packets.
    auto params = query.requestParams(true);
    if (!params) return std::unexpected(params.error());
    // The positional stream wins over the query's own --stream-id.
    (*params)["stream_id"] = NetloomCLIValue::integer(streamID);
    return runRequest(streams, NetloomCLICommand::streamPackets, std::move(*params), netloomCLIDefaultTimeout, true);
  }
};

struct StreamFollowCommand : NetloomCLIRequestCommand {
  std::string packetID;
  // The defaults are string literals, and run copies each view into a std::string before sending
  // it.
  std::string_view transport = "auto";
  std::string_view direction = "both";
  std::string_view encoding = "text";
  std::optional<std::int64_t> maxBytes;
  std::optional<std::int64_t> maxRecords;

  void declareOptions(NetloomCLIOptions& options) override {
    options.positional("packet-id", "Packet ID in the TCP or UDP stream.", packetID);
    options.enumOption("--protocol", "", transport, streamTransportNames, "auto");
    options.enumOption("--direction", "", direction, streamFollowDirectionNames, "both");
    options.enumOption("--encoding", "", encoding, streamFollowEncodingNames, "text");
    options.integerOption("--max-bytes", "", maxBytes);
    options.integerOption("--max-records", "", maxRecords);
  }

  NetloomCLIValidation validate() const override {
    if (!isUnsignedDecimalPacketID(packetID)) {
      return validationFailure("packet-id must be an unsigned decimal integer.");
    }
    // The default equals the maximum, so no option gives 4194304, while 0 or 4194305 fails.
    const auto bytes = maxBytes.value_or(largestFollowBytes);
    if (bytes < 1 || bytes > largestFollowBytes) {
      return validationFailure("--max-bytes must be between 1 and 4194304.");
    }
    // Same pattern: the default is 10000, and 0 or 10001 fails.
    const auto records = maxRecords.value_or(largestFollowRecords);
    if (records < 1 || records > largestFollowRecords) {
      return validationFailure("--max-records must be between 1 and 10000.");
    }
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params{
        {"packet_id", NetloomCLIValue::string(packetID)},
        {"protocol", NetloomCLIValue::string(std::string(transport))},
        {"direction", NetloomCLIValue::string(std::string(direction))},
        {"encoding", NetloomCLIValue::string(std::string(encoding))},
        {"max_bytes", NetloomCLIValue::integer(maxBytes.value_or(largestFollowBytes))},
        {"max_records", NetloomCLIValue::integer(maxRecords.value_or(largestFollowRecords))}};
    // Sent with the longer follow timeout; the caps use the same defaults validate checked.
    return runRequest(streams, NetloomCLICommand::streamFollow, std::move(params), streamFollowTimeout, true);
  }
};

}  // namespace

void addStreamCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("stream", "Inspect TCP or UDP streams.");
  group.add<StreamPacketsCommand>("packets", "List packets in one stream.");
  group.add<StreamFollowCommand>("follow", "Follow the TCP or UDP stream containing one packet.");
}

}  // namespace netloom::cli
