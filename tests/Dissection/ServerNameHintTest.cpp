/*
 * Checks two predicates from vantler::wireshark against tables of inputs paired with expected
 * answers. HintsAtServerName looks at a summary's protocol and info columns.
 * NamesOnlyTLSRecordsWithoutServerName looks at the info column alone. A failing row prints its
 * inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace netloom::test {
namespace {

// Which summaries pay for the tree pass that looks for a TLS server name.
TEST(ServerNameHint, TLSProtocolOrAHelloOrServerNameInTheInfo) {
  struct Case {
    const char* protocol;
    const char* info;
    bool hinted;
  };
  // Per these rows, a protocol beginning TLS or SSL hints in any case, and so does "Client Hello"
  // or "Server Name" in the info in any case. "client/hello" inside an HTTP path does not.
  const Case cases[] = {
      {"TLSv1.3", "Application Data", true},
      {"TLSv1.2", "Change Cipher Spec, Encrypted Handshake Message", true},
      {"tls", "", true},
      {"SSLv3", "Client Hello", true},
      {"TCP", "443 → 51000 [ACK] Seq=1 Ack=1", false},
      {"HTTP", "GET /client/hello HTTP/1.1", false},
      {"DNS", "Standard query 0x1a2b A example.com", false},
      {"QUIC", "Initial, DCID=..., CRYPTO, Server Name in a note", true},
      {"TCP", "SERVER NAME", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantler::wireshark::HintsAtServerName(c.protocol, c.info), c.hinted)
        << c.protocol << " / " << c.info;
  }
}

// The tree pass is left out only where the info lists nothing that could hold a server name.
TEST(ServerNameHint, OnlyRecordsWithoutAServerNameSkipTheTreePass) {
  struct Case {
    std::string info;
    bool skipped;
  };
  // 4,095 characters: libwireshark's info column is full, and may have lost a client hello.
  std::string full = "Application Data";
  // Length so far: 16 + 16 × 18 + 222 × 17 = 4,078 characters, kept as belowFull. The record added
  // below brings it to exactly 4,095.
  for (int i = 0; i < 16; ++i) full += ", Application Data";
  for (int i = 0; i < 222; ++i) full += ", Encrypted Alert";
  const std::string belowFull = full;
  full += ", Encrypted Alert";
  // Only exact, case-sensitive record names separated by ", " are skipped, and alerts only with a
  // known description. A prefix, a cut name, a missing space, an unclosed alert or an unknown
  // description keeps the tree pass.
  const Case cases[] = {
      {"Application Data", true},
      {"Server Hello, Certificate, Server Key Exchange, Server Hello Done", true},
      {"Change Cipher Spec, Encrypted Handshake Message", true},
      {"Alert (Level: Fatal, Description: Handshake Failure)", true},
      {"Alert (Level: Warning, Description: Close Notify), Application Data", true},
      {"Client Hello", false},
      {"Application Data, Client Hello", false},
      {"Alert (Level: Fatal, Client Hello, Description: x)", false},
      {"Alert (Level: Fatal, Description: Unknown (200))", false},
      {"Alert (Level: Fatal", false},
      {"Application Data,Application Data", false},
      {"Application Data, ", false},
      {"Application Dat", false},
      {"application data", false},
      {"[TCP Retransmission] Application Data", false},
      {"GET / HTTP/1.1", false},
      {"", false},
      {belowFull, true},
      {full, false},
  };
  for (const auto& c : cases) {
    // The info is cut to 80 characters in the message so the 4,095-character rows stay readable.
    EXPECT_EQ(vantler::wireshark::NamesOnlyTLSRecordsWithoutServerName(c.info), c.skipped)
        << c.info.size() << " characters: " << c.info.substr(0, 80);
  }
}

}  // namespace
}  // namespace netloom::test
