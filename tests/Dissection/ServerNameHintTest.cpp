#include <gtest/gtest.h>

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

}  // namespace
}  // namespace netloom::test
