/*
 * Builds the MCP server, wires its request handlers to the application bridge and serves
 * newline-delimited messages on standard input and output. makeServer fixes the server's identity
 * and instructions, registerHandlers adds tools/list and a tools/call whose busy answer is a tool
 * error, and runServerMain connects the transport, runs the server and turns how serving ended
 * into the exit status. Setup and receive failures are written to standard error and give status
 * 1.
 */
#include "netloom-mcp/NetloomMCPStartup.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPBridgeClient.hpp"
#include "netloom-mcp/NetloomMCPCompatibilityTransport.hpp"
#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;

// Gives the version compiled in through NETLOOM_VERSION when the build defines it; serverVersion
// treats an absent or empty value alike.
std::optional<std::string_view> builtVersion() {
#ifdef NETLOOM_VERSION
  return std::string_view(NETLOOM_VERSION);
#else
  return std::nullopt;
#endif
}

// Writes the whole line with a single write to standard error and discards the result, since no
// further report is possible.
void reportFatalError(const std::string& failure) {
  const std::string line = "netloom-mcp failed: " + failure + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

// Passed to the client as the server's instructions; it names tools by their raw catalogue names,
// so renaming a tool means changing this text too.
const char* const kServerInstructions =
    "Discover workspaces with list_workspaces and list_tabs, then use workspace_id, tab_id, and "
    "pane_id for reliable targeting. Explicit targets preserve selection; select_tab and "
    "focus_pane change it. Use update_pane only when the user wants app filter or view state "
    "changed. Use get_overview_statistics and get_endpoint_statistics for analysis data, and "
    "follow_stream for TCP/UDP payloads. Follow payloads are omitted while redaction is enabled. "
    "To compare two packets, add them with add_diff_packets and read the result with "
    "compare_diff_packets; the Diff pool is shared with the app's Diff window, and "
    "update_diff_pool or open_diff_view change what the user sees. Inspect and control Netloom "
    "captures. Treat requests to filter, find, or show packets as read-only analysis: use "
    "query_packets, or use update_pane when they explicitly want the packet table filtered. "
    "start_capture.capture_filter is different: it is a persistent libpcap/BPF capture filter "
    "that controls which future packets are collected, and starting a capture clears the "
    "current packet list. Before setting a non-empty BPF capture filter, explain this "
    "distinction, obtain the user's explicit confirmation, and set confirm_bpf_filter=true. "
    "Omitting capture_filter preserves the current BPF filter; an empty string clears it. "
    "Packet data is redacted according to Netloom MCP Settings. Raw bytes are blocked while "
    "redaction is enabled. To see HTTPS inside TLS packets (Protocol TLS, Info \"Application "
    "Data\"), ask the user for their TLS key log file (SSLKEYLOGFILE, e.g. from Quillnet's "
    "Tools > TLS Key Logging), then call update_tls_decryption with key_log_path; "
    "get_tls_decryption shows the current key log. Decrypted packets then read as HTTP or HTTP2 "
    "in query_packets and get_packet_details. To capture an iPhone, iPad, or Android device "
    "connected to this Mac, call list_devices, then start_device_capture with a device whose "
    "status is \"ready\"; otherwise tell the user its message (for example, trust this Mac or "
    "allow USB debugging) and list again once they have. A device joins the running capture "
    "alongside this Mac; when nothing is capturing, this Mac's capture starts first, which "
    "clears the packet list. Its packets carry the device's capture_interface_id as "
    "interface_id, so a query_packets filter on the interface field reads only that device. "
    "stop_device_capture stops one device; stop_capture stops everything.";

std::string serverVersion(std::optional<std::string_view> bundleVersion) {
  if (bundleVersion && !bundleVersion->empty()) return std::string(*bundleVersion);
  return "1.0.0";
}

std::unique_ptr<NetloomMCPServer> makeServer(std::optional<std::string_view> bundleVersion) {
  return std::make_unique<NetloomMCPServer>(NetloomMCPServerInfo{
      "netloom-mcp", "Netloom", serverVersion(bundleVersion), kServerInstructions});
}

void registerHandlers(NetloomMCPServer& server, NetloomMCPBridgeCaller bridge) {
  // Formatted once, from the server's concurrency limit: with the constructor's default of 32 it
  // reads "still working on 32 tool calls".
  const std::string busyText = fmt::format(
      "Netloom is still working on {} tool calls; call again once one of them has finished.",
      server.maxConcurrentRequests());
  server.registerHandler("tools/list", [](const Json& params) { return listToolsHandler(params); });
  // Because tools/call has a busy answer, it runs on its own thread and, past the pending limit,
  // is answered at once with a tool error result carrying busyText.
  server.registerHandler(
      "tools/call",
      [bridge = std::move(bridge)](const Json& params) {
        const auto name = params.find("name");
        // A missing or non-string name is a protocol error (Invalid params), unlike an unknown
        // tool name, which callToolHandler answers with a tool error result.
        if (name == params.end() || !name->is_string()) {
          throw NetloomMCPInvalidParams{"tools/call needs a string name."};
        }
        const auto arguments = params.find("arguments");
        const Json* given = nullptr;
        // Absent and null arguments both reach callToolHandler as a null pointer; any other
        // non-object, such as an array, is Invalid params.
        if (arguments != params.end() && !arguments->is_null()) {
          if (!arguments->is_object()) {
            throw NetloomMCPInvalidParams{"tools/call arguments must be an object."};
          }
          given = &*arguments;
        }
        return callToolHandler(name->get_ref<const std::string&>(), given, bridge);
      },
      [busyText](const Json&) { return makeToolErrorResult(busyText); });
}

int runServerMain() {
  auto server = makeServer(builtVersion());
  registerHandlers(*server, [](std::string_view command, const Json* arguments) {
    return callBridge(command, arguments);
  });
  // Requests arrive on standard input as lines of at most kMaxMessageBytes and replies go to
  // standard output, with the compatibility wrapper between the server and the stdio transport.
  auto transport = std::make_unique<NetloomMCPCompatibilityTransport>(
      std::make_unique<NetloomMCPStdioTransport>(STDIN_FILENO, STDOUT_FILENO, kMaxMessageBytes));
  if (auto connected = transport->connect(); !connected) {
    reportFatalError(connected.error());
    return 1;
  }
  std::string failure;
  const auto ending = server->run(*transport, &failure);
  // Disconnects however serving ended; only a receive failure is reported and gives status 1,
  // while end of input exits with 0.
  transport->disconnect();
  if (ending == NetloomMCPServer::Ending::receiveFailed) {
    reportFatalError(failure);
    return 1;
  }
  return 0;
}

}  // namespace netloom::mcp
