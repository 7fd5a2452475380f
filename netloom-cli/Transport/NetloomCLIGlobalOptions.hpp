#pragma once

// The options every leaf command carries: the target options, --output, --pretty, --timeout.

#include <cstdint>
#include <expected>
#include <optional>

#include "netloom-cli/Transport/NetloomCLIOutput.hpp"
#include "netloom-cli/Transport/NetloomCLITargetOptions.hpp"
#include "netloom-cli/Transport/NetloomCLIValidation.hpp"

namespace netloom::cli {

struct NetloomCLIGlobalOptions {
  NetloomCLITargetOptions target;
  NetloomCLIOutputFormat output = NetloomCLIOutputFormat::json;
  bool pretty = false;
  std::optional<std::int64_t> timeout;

  static constexpr std::int64_t shortestTimeout = 1;
  static constexpr std::int64_t longestTimeout = 3600;

  // Output, pretty and timeout; the target options are declared by `target`.
  void declare(NetloomCLIOptions& options);
  NetloomCLIValidation validate() const;
  // Seconds: --timeout when given, else the command's default, within 1 to 3600.
  std::expected<double, NetloomCLIValidationError> resolvedTimeout(std::int64_t defaultTimeout) const;
};

}  // namespace netloom::cli
