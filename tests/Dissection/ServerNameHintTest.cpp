#include <gtest/gtest.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace netloom::test {
namespace {

// Which summaries pay for the tree pass that looks for a TLS server name: a hello or a server
// name in the info, not every TLS packet.
TEST(ServerNameHint, AHelloOrServerNameInTheInfo) {
  struct Case {
    const char* info;
    bool hinted;
  };
  const Case cases[] = {
      {"Client Hello", true},
      {"Client Hello (SNI=example.com)", true},
      {"Server Hello, Change Cipher Spec, Application Data", false},
      {"Application Data", false},
      {"Change Cipher Spec, Encrypted Handshake Message", false},
      {"443 → 51000 [ACK] Seq=1 Ack=1", false},
      {"GET /client/hello HTTP/1.1", false},
      {"Standard query 0x1a2b A example.com", false},
      {"Initial, DCID=..., CRYPTO, Server Name in a note", true},
      {"SERVER NAME", true},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vantler::wireshark::HintsAtServerName(c.info), c.hinted) << c.info;
}

}  // namespace
}  // namespace netloom::test
