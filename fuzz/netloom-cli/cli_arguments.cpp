// A command line (arguments separated by NUL bytes) through the whole parser, validation and
// runner, with a runner that answers at once instead of the application.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "netloom-cli/Transport/NetloomCLI.hpp"
#include "netloom-cli/Transport/NetloomCLIEnvironment.hpp"

namespace {

// Stands in for the application: each command is answered at once with a fixed response that
// carries the command and parameters back, so parsing and validation run with nothing else
// started.
class ImmediateRunner : public netloom::cli::NetloomCLIRequestRunning {
 public:
  std::expected<netloom::cli::NetloomCLIResponse, netloom::cli::NetloomCLISendError> send(
      netloom::cli::NetloomCLICommand command, const netloom::cli::NetloomCLIParams& params, bool, double) override {
    return netloom::cli::NetloomCLIResponse{1, "r", true, command, params, std::nullopt};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser installs the runner once per process, on the first input.
  static const bool installed = [] {
    netloom::cli::NetloomCLIEnvironment::shared().setRunner(std::make_shared<ImmediateRunner>());
    return true;
  }();
  (void)installed;
  std::vector<std::string> arguments;
  std::string current;
  // Each zero byte ends an argument: "a\0b" gives "a" and "b", "a\0" gives "a" and an empty one,
  // and an empty input gives no arguments at all.
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) arguments.push_back(std::move(current));
  std::ostringstream out, err;
  const int status = netloom::cli::runNetloomCLI(arguments, out, err);
  // The only allowed statuses are 0 and 2, and 2 must come with error text that begins with
  // "Error: ".
  if (status != 0 && status != 2) __builtin_trap();
  if (status == 2 && err.str().rfind("Error: ", 0) != 0) __builtin_trap();
  return 0;
}
