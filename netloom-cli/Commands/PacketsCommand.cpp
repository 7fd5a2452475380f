/*
 * Registers the packets group and its six subcommands. List and summary hand all option
 * declaration, checking and parameter building to the shared packet query option group. Details,
 * bytes and reveal each take a positional packet ID, and details and bytes also take bounded
 * integers. In each command, validate returns the first check that fails, and run then builds its
 * parameters from the same fields using the same defaults validate checked. A default changed in
 * one of those two places must therefore be changed in the other.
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

// Shared by details, bytes and reveal, so a bad packet ID gives the same message in all three.
constexpr const char* packetIDMessage = "packet-id must be an unsigned decimal integer.";

enum class PacketBytesEncoding { hex, base64 };

// Pairs each encoding with the spelling that --encoding accepts. Run picks the spelling it sends
// with its own comparison rather than reading this table, so adding an encoding means changing
// both places.
constexpr std::array<std::pair<PacketBytesEncoding, std::string_view>, 2> packetBytesEncodingNames{{
    {PacketBytesEncoding::hex, "hex"},
    {PacketBytesEncoding::base64, "base64"},
}};

// List and summary differ only in the command and in whether paging travels.
template <NetloomCLICommand command, bool withPaging>
struct PacketsQueryCommand : NetloomCLIRequestCommand {
  // Filled through declare, then read by both validate and run, so the selectors and paging
  // checked are the ones that are sent.
  NetloomCLIPacketQueryOptions query;

  void declareOptions(NetloomCLIOptions& options) override { query.declare(options); }
  NetloomCLIValidation validate() const override { return query.validate(); }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // Building the parameters can still fail after validate has passed. In that case the error
    // becomes the command's result and no request is made.
    auto params = query.requestParams(withPaging);
    if (!params) return std::unexpected(params.error());
    return runRequest(streams, command, std::move(*params), netloomCLIDefaultTimeout, true);
  }
};

// Asks for one packet's decoded tree, limited by a depth and a node count.
struct PacketsDetailsCommand : NetloomCLIRequestCommand {
  std::string packetID;
  std::optional<std::int64_t> maxDepth;
  std::optional<std::int64_t> maxNodes;

  void declareOptions(NetloomCLIOptions& options) override {
    options.positional("packet-id", "Packet ID.", packetID);
    options.integerOption("--max-depth", "", maxDepth);
    options.integerOption("--max-nodes", "", maxNodes);
  }

  NetloomCLIValidation validate() const override {
    if (!isUnsignedDecimalPacketID(packetID)) return validationFailure(packetIDMessage);
    // Absent bounds fall back to their maxima, so no options gives depth 12 and 5000 nodes. A
    // depth of 0 is accepted, but the node count must be at least 1.
    const auto depth = maxDepth.value_or(12);
    if (depth < 0 || depth > 12) return validationFailure("--max-depth must be between 0 and 12.");
    const auto nodes = maxNodes.value_or(5000);
    if (nodes < 1 || nodes > 5000) return validationFailure("--max-nodes must be between 1 and 5000.");
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // The packet ID is sent as the string the user typed, not as a number; the bounds are sent
    // with the same defaults validate used.
    NetloomCLIParams params{{"packet_id", NetloomCLIValue::string(packetID)},
                            {"max_depth", NetloomCLIValue::integer(maxDepth.value_or(12))},
                            {"max_nodes", NetloomCLIValue::integer(maxNodes.value_or(5000))}};
    return runRequest(streams, NetloomCLICommand::packetsDetails, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

// Reads a slice of a packet's raw bytes, starting at an offset and running for a given length.
struct PacketsBytesCommand : NetloomCLIRequestCommand {
  std::string packetID;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> length;
  // The field default and the option default passed at declaration both name base64, so the
  // fallback is the same whether or not the parser writes the field.
  PacketBytesEncoding encoding = PacketBytesEncoding::base64;

  void declareOptions(NetloomCLIOptions& options) override {
    options.positional("packet-id", "Packet ID.", packetID);
    options.integerOption("--offset", "", offset);
    options.integerOption("--length", "", length);
    options.enumOption("--encoding", "", encoding, packetBytesEncodingNames, "base64");
  }

  NetloomCLIValidation validate() const override {
    if (!isUnsignedDecimalPacketID(packetID)) return validationFailure(packetIDMessage);
    // Only the lower bound of the offset is checked here. The length must be 1 to 65536 and is
    // 4096 when absent, so --length 0 or 65537 is rejected.
    if (offset.value_or(0) < 0) return validationFailure("--offset cannot be negative.");
    const auto bytes = length.value_or(4096);
    if (bytes < 1 || bytes > 65536) return validationFailure("--length must be between 1 and 65536.");
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIParams params{
        {"packet_id", NetloomCLIValue::string(packetID)},
        {"offset", NetloomCLIValue::integer(offset.value_or(0))},
        {"length", NetloomCLIValue::integer(length.value_or(4096))},
        {"encoding", NetloomCLIValue::string(encoding == PacketBytesEncoding::hex ? "hex" : "base64")}};
    return runRequest(streams, NetloomCLICommand::packetsBytes, std::move(params), netloomCLIDefaultTimeout, true);
  }
};

// Removes every packet, but only when --yes is given.
struct PacketsClearCommand : NetloomCLIRequestCommand {
  bool yes = false;

  void declareOptions(NetloomCLIOptions& options) override {
    options.flag("--yes", "Confirm removal of all packets.", yes);
  }

  NetloomCLIValidation validate() const override {
    if (!yes) return validationFailure("packets clear requires --yes.");
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // confirm is always true, because validate has already refused the command when --yes is
    // missing.
    return runRequest(streams, NetloomCLICommand::packetsClear, {{"confirm", NetloomCLIValue::boolean(true)}},
                      netloomCLIDefaultTimeout, true);
  }
};

// Sends one packet ID so the application can show that packet; validate checks only the ID's
// format.
struct PacketsRevealCommand : NetloomCLIRequestCommand {
  std::string packetID;

  void declareOptions(NetloomCLIOptions& options) override { options.positional("packet-id", "Packet ID.", packetID); }

  NetloomCLIValidation validate() const override {
    if (!isUnsignedDecimalPacketID(packetID)) return validationFailure(packetIDMessage);
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    return runRequest(streams, NetloomCLICommand::packetsReveal, {{"packet_id", NetloomCLIValue::string(packetID)}},
                      netloomCLIDefaultTimeout, true);
  }
};

}  // namespace

void addPacketsCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("packets", "Query and inspect packets.");
  // The template's boolean makes list carry paging and summary leave it out. Declaration and
  // validation are identical for the two.
  group.add<PacketsQueryCommand<NetloomCLICommand::packetsList, true>>("list", "List bounded matching packets.");
  group.add<PacketsQueryCommand<NetloomCLICommand::packetsSummary, false>>("summary",
                                                                          "Summarize bounded matching packets.");
  group.add<PacketsDetailsCommand>("details", "Decode one packet's protocol tree.");
  group.add<PacketsBytesCommand>("bytes", "Read a bounded raw packet byte range.");
  group.add<PacketsClearCommand>("clear", "Remove every packet from the active window.");
  group.add<PacketsRevealCommand>("reveal", "Reveal one packet in Netloom.");
}

}  // namespace netloom::cli
