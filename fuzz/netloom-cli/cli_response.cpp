// A response file as the application (or anyone able to write there) left it: decoding must
// never crash, and what decodes must encode and decode again to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netloom-cli/Transport/NetloomCLIMessages.hpp"
#include "netloom-cli/Transport/NetloomCLIOutput.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netloom::cli;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = decodeNetloomCLIResponse(text);
  if (response) {
    auto again = decodeNetloomCLIResponse(encodeNetloomCLIResponse(*response));
    if (!again || !(*again == *response)) {
      // NaN never equals itself; nothing else may change on the way round.
      bool hasNaN = false;
      if (response->data) {
        for (const auto& [key, value] : *response->data) {
          if (const double* d = value.get<double>(); d && *d != *d) hasNaN = true;
        }
      }
      if (!hasNaN) std::abort();
    }
    if (response->data) (void)renderTextFields(*response->data);
  }
  (void)decodeNetloomCLIValue(text);
  (void)decodeNetloomCLIRequest(text);
  return 0;
}
