#include "netloom-cli/Transport/NetloomCLIWorkspaceLauncher.hpp"

#include <sys/wait.h>

#include <cstring>

#include <fmt/format.h>

#include "Platform/ApplicationInstance.hpp"
#include "Platform/Directories.hpp"

namespace netloom::cli {

namespace platform = netloom::platform;

bool NetloomCLIWorkspaceLauncher::isAppRunning() {
  // Asking creates nothing: without the runtime directory no application holds its lock there.
  auto runtime = platform::existingRuntimeDirectory();
  return runtime && platform::isApplicationRunning(*runtime);
}

std::expected<void, NetloomCLIClientError> NetloomCLIWorkspaceLauncher::launch(
    std::function<void(std::optional<std::string> error)> completion) {
  auto arguments = platform::findApplicationCommand();
  if (arguments.empty()) {
    return std::unexpected(NetloomCLIClientError{NetloomCLIClientError::Kind::appNotFound, {}});
  }
  arguments.emplace_back(netloomCLILaunchArgument);
  auto pid = platform::spawnDetached(arguments);
  if (!pid) {
    completion(fmt::format("{} could not be started ({}).", arguments.front(), std::strerror(pid.error())));
    return {};
  }
  // A launch that ends in failure before answering is a failed launch; one that exits cleanly
  // (having handed over to a running instance, say) is not.
  platform::watchProcessExit(*pid, [completion = std::move(completion)](int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      completion(std::nullopt);
    } else if (WIFEXITED(status)) {
      completion(fmt::format("The application exited with status {} before answering.", WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      completion(fmt::format("The application was ended by signal {} before answering.", WTERMSIG(status)));
    }
  });
  return {};
}

}  // namespace netloom::cli
