// The stand-in for the host application: holds the application lock while it runs and serves
// the CLI's request files. It runs until SIGTERM or SIGINT, until a service says it is done,
// or at most "lifetime_ms" (default 60 s) so that a launched copy never lingers.
//
// Script keys read here: "start_exit_status" (exit at once with it, as a failed launch would),
// "lifetime_ms".

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/ApplicationInstance.hpp"
#include "Platform/Directories.hpp"
#include "Platform/FileAccess.hpp"
#include "tests/support/cli/CliRequestService.hpp"
#include "tests/support/cli/StandinContext.hpp"

using namespace netloom;

namespace {

nlohmann::json loadScript() {
  const char* path = std::getenv("NETLOOM_STANDIN_SCRIPT");
  if (path == nullptr || path[0] == '\0') return nlohmann::json::object();
  auto fd = platform::openRegularFile(path);
  if (!fd) return nlohmann::json::object();
  auto bytes = platform::readAll(fd->get(), 1 << 20);
  if (!bytes) return nlohmann::json::object();
  auto script = nlohmann::json::parse(
      std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()), nullptr, false);
  return script.is_object() ? script : nlohmann::json::object();
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  standin::StandinContext context;
  context.script = loadScript();
  if (const char* journal = std::getenv("NETLOOM_STANDIN_JOURNAL"); journal && journal[0] != '\0') {
    context.journal.setPath(journal);
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  for (const auto& argument : arguments) context.launchedByCLI |= argument == "--netloom-cli-launch";
  context.journal.record({{"event", "start"}, {"pid", ::getpid()}, {"arguments", arguments}});

  if (context.script.contains("start_exit_status")) return context.script["start_exit_status"].get<int>();

  auto runtime = platform::runtimeDirectory();
  if (!runtime) {
    std::fprintf(stderr, "netloom-standin: no runtime directory: %s\n", runtime.error().describe().c_str());
    return 70;
  }
  context.runtimeDir = *runtime;
  context.applicationSupport = platform::applicationSupportDirectory();
  auto lock = platform::ApplicationLock::acquire(context.runtimeDir);
  if (!lock) {
    std::fprintf(stderr, "netloom-standin: another instance holds the application lock\n");
    return 75;
  }

  standin::CliRequestService cli(context);
  if (!cli.start()) {
    std::fprintf(stderr, "netloom-standin: cannot observe requests\n");
    return 71;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const auto lifetime = std::chrono::milliseconds(context.script.value("lifetime_ms", 60'000));
  const auto end = std::chrono::steady_clock::now() + lifetime;
  while (!cli.finished() && std::chrono::steady_clock::now() < end) {
    const timespec slice{0, 50'000'000};
    if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) break;
  }
  cli.stop();
  context.journal.record({{"event", "stop"}, {"pid", ::getpid()}});
  return 0;
}
