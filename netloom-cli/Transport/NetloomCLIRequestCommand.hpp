#pragma once

// What every leaf command is: the global options first, its own options after them, its own
// check, and a run step that ends in the one shared request routine.

#include <cstdint>
#include <ostream>

#include "netloom-cli/Transport/NetloomCLICommand.hpp"
#include "netloom-cli/Transport/NetloomCLIGlobalOptions.hpp"
#include "netloom-cli/Transport/NetloomCLIValidation.hpp"
#include "netloom-cli/Transport/NetloomCLIValue.hpp"

namespace netloom::cli {

class NetloomCLIOptions;

struct NetloomCLIStreams {
  std::ostream& out;
  std::ostream& err;
};

inline constexpr std::int64_t netloomCLIDefaultTimeout = 30;

class NetloomCLIRequestCommand {
 public:
  virtual ~NetloomCLIRequestCommand() = default;

  NetloomCLIGlobalOptions global;

  virtual void declareOptions(NetloomCLIOptions&) {}
  // Runs after the target and global checks.
  virtual NetloomCLIValidation validate() const { return {}; }
  virtual NetloomCLICommandResult run(NetloomCLIStreams& streams) = 0;

 protected:
  // Checks and merges the target options, resolves the timeout, sends through the shared
  // environment, prints the answer and decides the exit status.
  NetloomCLICommandResult runRequest(NetloomCLIStreams& streams, NetloomCLICommand command,
                                     NetloomCLIParams params, std::int64_t defaultTimeout,
                                     bool launchIfNeeded) const;
  NetloomCLICommandResult runWithoutParams(NetloomCLIStreams& streams, NetloomCLICommand command,
                                           bool launchIfNeeded) const;
  NetloomCLICommandResult runWithoutParamsWithTimeout(NetloomCLIStreams& streams, NetloomCLICommand command,
                                                      std::int64_t defaultTimeout) const;
};

}  // namespace netloom::cli
