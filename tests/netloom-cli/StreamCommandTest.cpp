// The stream group through the real binary.

#include <gtest/gtest.h>

#include "tests/netloom-cli/CommandTable.hpp"

using netloom::standin::fails;
using netloom::standin::runCommandTable;
using netloom::standin::sends;
using nlohmann::json;

namespace {

// These are the params stream follow sends for packet 12 with no options, and keys in changes
// replace these top-level values. max_bytes 4194304 and max_records 10000 are also the largest
// values the command accepts.
json follow(const json& changes = json::object()) {
  json params = {{"packet_id", "12"},       {"protocol", "auto"},     {"direction", "both"},
                 {"encoding", "text"},      {"max_bytes", 4194304},   {"max_records", 10000}};
  params.update(changes);
  return params;
}

// These are the packets query defaults with stream_id 5 added. The positional stream ID fills
// stream_id, and --stream-id does not override it, as the row passing --stream-id 9 still expects
// 5.
json streamQuery(const json& changes = json::object()) {
  json params = {{"combination", "and"}, {"order", "recent"}, {"scan_limit", 50000}, {"scan_offset", 0},
                 {"limit", 50},          {"offset", 0},       {"stream_id", 5}};
  params.update(changes);
  return params;
}

// stream packets shares the packet query options and their messages. Its positional stream ID is
// an unsigned decimal up to 4294967295: 010 sends 10, while hex, a trailing letter or a minus sign
// is refused. stream follow keeps the packet ID as typed text, such as "+12", and wants its
// enumerations in exact lowercase. It reports a bad packet ID before a bad option value.
TEST(StreamCommandTest, SendsTheStreamRequestOrStopsWithOneMessage) {
  // The trailing number follows the timeout: 30 for stream packets, 300 for stream follow by
  // default, and 5 when --timeout 5 is passed. --timeout 0 is refused.
  runCommandTable({
      sends({"stream", "packets", "5"}, "stream.packets", streamQuery(), 30),
      sends({"stream", "packets", "5", "--stream-id", "9"}, "stream.packets", streamQuery()),
      sends({"stream", "packets", "4294967295", "--protocol", "TLS", "--limit", "10"}, "stream.packets",
            streamQuery({{"stream_id", 4294967295LL}, {"protocols", {"TLS"}}, {"limit", 10}})),
      fails({"stream", "packets", "4294967296"}, "The value '4294967296' is invalid for '<stream-id>'."),
      fails({"stream", "packets", "-1"}, "The value '-1' is invalid for '<stream-id>'."),
      fails({"stream", "packets", "010x"}, "The value '010x' is invalid for '<stream-id>'."),
      fails({"stream", "packets", "0x1F"}, "The value '0x1F' is invalid for '<stream-id>'."),
      sends({"stream", "packets", "010"}, "stream.packets", streamQuery({{"stream_id", 10}})),
      fails({"stream", "packets"}, "Missing expected argument '<stream-id>'."),
      fails({"stream", "packets", "5", "--limit", "0"}, "--limit must be between 1 and 500."),
      fails({"stream", "packets", "5", "--protocol", "a", "b"}, "Unexpected argument 'b'."),

      sends({"stream", "follow", "12"}, "stream.follow", follow(), 300),
      sends({"stream", "follow", "12", "--timeout", "5"}, "stream.follow", follow(), 5),
      fails({"stream", "follow", "12", "--timeout", "0"}, "--timeout must be between 1 and 3600 seconds."),
      sends({"stream", "follow", "+12", "--protocol", "udp", "--direction", "client-to-server", "--encoding",
             "base64", "--max-bytes", "1", "--max-records", "1"},
            "stream.follow",
            follow({{"packet_id", "+12"}, {"protocol", "udp"}, {"direction", "client-to-server"},
                    {"encoding", "base64"}, {"max_bytes", 1}, {"max_records", 1}})),
      sends({"stream", "follow", "12", "--direction", "server-to-client", "--encoding", "hex", "--protocol", "tcp"},
            "stream.follow",
            follow({{"direction", "server-to-client"}, {"encoding", "hex"}, {"protocol", "tcp"}})),
      fails({"stream", "follow", "12", "--direction", "clientToServer"},
            "The value 'clientToServer' is invalid for '--direction <direction>'."),
      fails({"stream", "follow", "12", "--protocol", "TCP"}, "The value 'TCP' is invalid for '--protocol <protocol>'."),
      fails({"stream", "follow", "12", "--protocol", "tcp", "udp"}, "Unexpected argument 'udp'."),
      fails({"stream", "follow", "12", "--encoding", "Text"}, "The value 'Text' is invalid for '--encoding <encoding>'."),
      fails({"stream", "follow", "12", "--max-bytes", "0"}, "--max-bytes must be between 1 and 4194304."),
      fails({"stream", "follow", "12", "--max-bytes", "4194305"}, "--max-bytes must be between 1 and 4194304."),
      fails({"stream", "follow", "12", "--max-bytes", "-5"}, "--max-bytes must be between 1 and 4194304."),
      fails({"stream", "follow", "12", "--max-records", "0"}, "--max-records must be between 1 and 10000."),
      fails({"stream", "follow", "12", "--max-records", "10001"}, "--max-records must be between 1 and 10000."),
      fails({"stream", "follow", "12", "--max-records", "0x10"},
            "The value '0x10' is invalid for '--max-records <max-records>'."),
      fails({"stream", "follow", "x", "--max-bytes", "0"}, "packet-id must be an unsigned decimal integer."),
      fails({"stream", "follow", "-12"}, "packet-id must be an unsigned decimal integer."),
  });
}

}  // namespace
