// A capture filter that a user typed, through the check a capture and the core's validation
// make: the NUL and size refusals, the in-process compile of a small filter, and the compile in
// a bounded child process of a larger one. Beyond "no crash", an expression that libpcap would
// read cut short at a NUL must be refused, and every refusal must say why.
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Vantler/CaptureFiles/LibpcapCapture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 70000) return 0;
  const std::string expression(reinterpret_cast<const char*>(data), size);
  const auto error = vantler::captureFilterSyntaxError(expression, DLT_EN10MB, 262144);
  if (error && error->empty()) std::abort();
  if (expression.find('\0') != std::string::npos && !error) std::abort();
  return 0;
}
