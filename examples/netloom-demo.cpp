// Until the analyzer lands, the demo only shows what the library is built against.
#include <cstdio>

#include <pcap/pcap.h>

int main() {
  std::printf("{\"vantler\":\"%s\",\"libpcap\":\"%s\"}\n", NETLOOM_VERSION, pcap_lib_version());
  return 0;
}
