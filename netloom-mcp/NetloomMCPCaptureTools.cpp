// Catalogue positions 1 to 20: status, capture, devices, packets and TLS decryption.
#include "netloom-mcp/NetloomMCPToolCatalogue.hpp"

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;
using T = NetloomMCPToolName;
using K = NetloomMCPToolKind;

// Shared by get_packet_details, get_packet_bytes and reveal_packet, so all three describe a packet
// ID in the same words.
Json packetIDProperty() { return stringSchema("Packet ID as an unsigned decimal string."); }

}  // namespace

// Builds the first twenty catalogue entries, and the order of the push_back calls is their order
// in the catalogue, from get_app_status to update_tls_decryption. Each entry pairs a tool name
// with a title, the description the MCP client sees, a kind and an input schema. The kind follows
// the described effect: readOnly for tools that only report, action for changes that keep packets,
// and destructiveAction where packets are cleared, a new capture can begin, or a file can be
// replaced.
std::vector<NetloomMCPTool> makeCaptureTools() {
  std::vector<NetloomMCPTool> tools;
  // Tools without arguments, such as this one, pass only their name to toolInputSchema.
  tools.push_back(makeTool(
      T::getAppStatus, "Get Netloom Status",
      "Check Netloom version, redaction state, active window, capture phase, and packet count.",
      K::readOnly, toolInputSchema(T::getAppStatus)));
  tools.push_back(makeTool(
      T::getCaptureOverview, "Get Capture Overview",
      "Get the active capture state, packet and issue counts, interface selection, persistent "
      "BPF capture filter, and available controls.",
      K::readOnly, toolInputSchema(T::getCaptureOverview)));
  tools.push_back(makeTool(
      T::listInterfaces, "List Capture Interfaces",
      "List capture interfaces, addresses, availability, permissions, capabilities, and current "
      "selection.",
      K::readOnly, toolInputSchema(T::listInterfaces)));
  // Classed readOnly even though, as its description says, reading devices may start adb's server.
  // The description lists each status code besides "ready" that a client may meet, and names
  // capture_interface_id, which query_packets filters on.
  tools.push_back(makeTool(
      T::listDevices, "List Connected Devices",
      "List iPhones and iPads connected over USB, and Android phones and emulators that adb "
      "sees, read fresh (starting adb's server if needed). Each device has an id for "
      "start_device_capture and a status: \"ready\" when it can be captured now, otherwise a "
      "code such as not_trusted, developer_mode_off, os_too_old, usb_debugging_not_allowed, "
      "offline, wifi_debugging, needs_root, xcode_missing, or adb_missing, with a message "
      "telling the user what to do on the device or Mac. It also reports whether the target tab "
      "captures the device and the capture_interface_id that its packets carry as interface_id. "
      "iPhones and iPads need iOS/iPadOS 27 or later; Android devices need root (an emulator "
      "with a Google APIs image, or a rooted phone).",
      K::readOnly, toolInputSchema(T::listDevices)));
  // Destructive rather than an action because, when nothing is capturing, it first starts this
  // Mac's capture, which begins a new capture like start_capture. device_id is its only property
  // and is required, with the same figure of 256 that stop_device_capture and start_capture's
  // interface_id pass.
  tools.push_back(makeTool(
      T::startDeviceCapture, "Start Device Capture",
      "Capture a device from list_devices alongside this Mac: an iPhone or iPad through its "
      "Remote Virtual Interface, or an Android device through tcpdump over adb. The device joins "
      "the running live capture without clearing packets. When nothing is capturing, this Mac's "
      "capture starts first, which begins a new capture like start_capture. Waits until the "
      "device is captured (about 25 seconds at most), or fails with what the user must do "
      "first, such as trusting this Mac, turning on Developer Mode, or allowing USB debugging. "
      "Needs the live tab. Its packets carry the device's capture_interface_id as interface_id; "
      "read only them with a query_packets filter on the interface field.",
      K::destructiveAction,
      toolInputSchema(T::startDeviceCapture,
            {{"device_id",
              stringSchema("Device id from list_devices: an iPhone or iPad UDID, or an adb serial.",
                           256)}},
            {"device_id"})));
  // Only an action, because the description promises that other captures continue and the device's
  // packets stay.
  tools.push_back(makeTool(
      T::stopDeviceCapture, "Stop Device Capture",
      "Stop capturing one device that start_device_capture or Netloom started. This Mac's "
      "capture and other devices carry on, and the device's packets stay. Use stop_capture to "
      "stop everything.",
      K::action,
      toolInputSchema(T::stopDeviceCapture, {{"device_id", stringSchema("Device id from list_devices.", 256)}},
            {"device_id"})));
  // query_packets, summarize_capture and list_stream_packets share packetSelectionSchema, so their
  // filter arguments stay alike. summarize_capture is the one that passes false as the first
  // argument, and list_stream_packets is the one that names an extra field, stream_id.
  tools.push_back(makeTool(
      T::queryPackets, "Query Packets",
      "Read and filter packets that Netloom has already captured. Use this by default when the "
      "user asks to filter, find, or show packets. It does not change packet capture or "
      "Netloom's Filter field. Supports bounded AND/OR filters, protocol, domain, packet ID, and "
      "stream constraints; results are paginated and newest-first by default.",
      K::readOnly, packetSelectionSchema(true, {})));
  tools.push_back(makeTool(
      T::summarizeCapture, "Summarize Capture",
      "Aggregate packet, byte, protocol, domain, client, and time-range statistics over a "
      "bounded filtered capture window.",
      K::readOnly, packetSelectionSchema(false, {})));
  // Only packet_id is required, so max_depth and max_nodes may be left out.
  tools.push_back(makeTool(
      T::getPacketDetails, "Get Packet Details",
      "Decode one packet into a bounded protocol-detail tree. Sensitive field values are "
      "scrubbed when redaction is enabled.",
      K::readOnly,
      toolInputSchema(T::getPacketDetails,
            {{"packet_id", packetIDProperty()},
             {"max_depth", integerSchema("Maximum returned detail-tree depth.", 0, 12)},
             {"max_nodes", integerSchema("Maximum returned detail nodes.", 1, 5000)}},
            {"packet_id"})));
  // Classed readOnly even though its description says it is blocked while redaction is on. For
  // length, the two numbers after the description, 1 and 65536, match the cap the description
  // states, and offset gives only a lower figure of 0. encoding accepts "hex" or "base64".
  tools.push_back(makeTool(
      T::getPacketBytes, "Get Packet Bytes",
      "Return a bounded raw-byte range in hex or base64. This tool is blocked while "
      "sensitive-data redaction is enabled because arbitrary binary payloads cannot be safely "
      "scrubbed.",
      K::readOnly,
      toolInputSchema(T::getPacketBytes,
            {{"packet_id", packetIDProperty()},
             {"offset", integerSchema("Zero-based byte offset.", 0)},
             {"length", integerSchema("Number of bytes, capped at 65536.", 1, 65536)},
             {"encoding", enumSchema({"hex", "base64"}, "Output encoding.")}},
            {"packet_id"})));
  tools.push_back(makeTool(
      T::listStreamPackets, "List Stream Packets",
      "List packets in one TCP or UDP stream with the same bounded filters and pagination as "
      "query_packets.",
      K::readOnly, packetSelectionSchema(true, {"stream_id"})));
  // Destructive because an existing file is replaced when overwrite is true. Its schema comes from
  // exportPacketsSchema rather than toolInputSchema.
  tools.push_back(makeTool(
      T::exportPackets, "Export Packets",
      "Export selected or filtered packets to a PCAP or PCAPNG file at an explicit absolute "
      "path. Existing files require overwrite=true.",
      K::destructiveAction, exportPacketsSchema()));
  // Destructive because it clears the packets in the active window. No property is required, and
  // the descriptions make omitting capture_filter keep the current filter while an empty string
  // clears it. The rule that a non-empty filter needs confirm_bpf_filter set is written into both
  // the tool's and the property's descriptions.
  tools.push_back(makeTool(
      T::startCapture, "Start Capture",
      "Start a new live capture and clear packets currently in the active window. "
      "capture_filter is a persistent libpcap/BPF capture filter for future packet collection, "
      "not a packet query or Netloom's Filter field. Use query_packets for ordinary packet "
      "filtering. Before setting a non-empty capture_filter, explain the distinction to the "
      "user, obtain explicit confirmation, and pass confirm_bpf_filter=true. Omitting "
      "capture_filter preserves the current BPF filter; passing an empty string clears it.",
      K::destructiveAction,
      toolInputSchema(T::startCapture,
            {{"interface_id", stringSchema("Interface ID from list_interfaces.", 256)},
             {"capture_filter",
              stringSchema(
                  "Persistent libpcap/BPF expression controlling which future packets are "
                  "collected. Nonmatching packets are not captured. This is not a packet query "
                  "or the Netloom Filter field. A non-empty value requires "
                  "confirm_bpf_filter=true; omission preserves the current BPF filter and an "
                  "empty string clears it.",
                  4096)},
             {"confirm_bpf_filter",
              booleanSchema("Set true only after the user explicitly confirms they want the "
                            "non-empty BPF capture filter, understanding that it excludes "
                            "nonmatching traffic from capture.")}})));
  // Pause, resume and stop keep the packets and take no arguments, so each is an action with a
  // bare schema.
  tools.push_back(makeTool(T::pauseCapture, "Pause Capture", "Pause the active live capture.",
                           K::action, toolInputSchema(T::pauseCapture)));
  tools.push_back(makeTool(T::resumeCapture, "Resume Capture", "Resume a paused live capture.",
                           K::action, toolInputSchema(T::resumeCapture)));
  tools.push_back(makeTool(T::stopCapture, "Stop Capture", "Stop the active live capture.",
                           K::action, toolInputSchema(T::stopCapture)));
  // confirm is a required property, and the description adds that it must be true.
  tools.push_back(makeTool(
      T::clearPackets, "Clear Packets",
      "Remove every packet from the active Netloom window. Requires confirm=true.",
      K::destructiveAction,
      toolInputSchema(T::clearPackets, {{"confirm", booleanSchema("Must be true to clear packets.")}},
            {"confirm"})));
  // An action that changes only what the application shows; packet_id is required.
  tools.push_back(makeTool(
      T::revealPacket, "Reveal Packet", "Select one packet in Netloom and open its inspector.",
      K::action, toolInputSchema(T::revealPacket, {{"packet_id", packetIDProperty()}}, {"packet_id"})));
  // Reports the key log's state and never its keys, so it is readOnly.
  tools.push_back(makeTool(
      T::getTLSDecryption, "Get TLS Decryption",
      "Read the TLS key log (SSLKEYLOGFILE) Netloom uses to decrypt TLS, DTLS and QUIC in every "
      "capture: whether decryption is on, the file, its status, and how many TLS connections "
      "and keys it holds. Key contents are never returned.",
      K::readOnly, toolInputSchema(T::getTLSDecryption)));
  // No property is required, so key_log_path, enabled and decrypt_open_captures_again can each be
  // sent alone. An empty key_log_path removes the key log, while enabled false turns decryption
  // off but keeps the file remembered.
  tools.push_back(makeTool(
      T::updateTLSDecryption, "Update TLS Decryption",
      "Use a TLS key log file to decrypt HTTPS, TLS and QUIC traffic, like Settings > TLS. For "
      "Quillnet, use the file it writes with Tools > TLS Key Logging. Netloom checks the file "
      "is a key log, remembers only its path, and dissects open captures again so decrypted "
      "packets show HTTP in query_packets and get_packet_details. A running live capture "
      "decrypts new connections at once and earlier ones when it stops.",
      K::action,
      toolInputSchema(T::updateTLSDecryption,
            {{"key_log_path",
              stringSchema("Absolute path of an NSS key log file (lines such as CLIENT_RANDOM "
                           "or CLIENT_HANDSHAKE_TRAFFIC_SECRET). An empty string removes the key "
                           "log.",
                           4096)},
             {"enabled",
              booleanSchema("Turn key log decryption on or off without forgetting the file.")},
             {"decrypt_open_captures_again",
              booleanSchema("Dissect open captures again, e.g. after the key log gained keys "
                            "for connections already captured.")}})));
  return tools;
}

}  // namespace netloom::mcp
