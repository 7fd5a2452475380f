// Demo host: opens a capture file through the framework's exported core, as the application
// does, and prints every packet row the document delivers (the PacketSummary JSON form, one line
// each, in packet order), then one closing line with the packet count, the skipped records,
// whether the load was partial and how long it took.
//   netloom-demo [FILE]    (default: a small real capture bundled with the tests)
// A file that cannot be opened prints the core's error text and exits with 1.
//
// With --live it captures from an interface as a host would: it lists the interfaces, finds the
// named one, validates the options (the BPF capture filter, a packet-count stop), makes a live
// session, says "Capturing on INTERFACE" on standard error once the capture runs, prints every
// row as its batch arrives and, once the capture stops (the count reached,
// or SIGINT/SIGTERM, which stop the session), a closing line with the packet count and the time.
//   netloom-demo --live INTERFACE [--count N] [--filter BPF]
// An unknown interface, invalid options or a capture the system refuses (no permission) print the
// core's error text and exit with 1.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <signal.h>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "Vantler/Model/PacketSummary.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Packet texts come from the wire: never let invalid UTF-8 stop the output.
void printLine(const Json& value) {
  std::puts(value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// The host sees skipped records only in the load's closing sentence.
std::int64_t skippedRecords(const std::string& message) {
  static const std::regex skipped("Skipped ([0-9]+) malformed packet record");
  std::smatch match;
  return std::regex_search(message, match, skipped) ? std::stoll(match[1]) : 0;
}


double secondsSince(std::chrono::steady_clock::time_point started) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return std::round(seconds * 1000) / 1000;
}

template <typename T, typename Call>
vantler::CoreResult<T> await(Call call) {
  std::promise<vantler::CoreResult<T>> promise;
  call([&](vantler::CoreResult<T> result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

int fail(const std::string& message) {
  std::fprintf(stderr, "netloom-demo: %s\n", message.c_str());
  return 1;
}

struct LiveArguments {
  std::string interface;
  std::optional<std::uint64_t> count;
  std::optional<std::string> filter;
};

// argv[1] is --live. Nothing on a malformed command line.
std::optional<LiveArguments> parseLive(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  LiveArguments arguments{argv[2], std::nullopt, std::nullopt};
  for (int i = 3; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[i + 1];
    if (option == "--count" && !arguments.count) {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
          value.size() > 18)
        return std::nullopt;
      arguments.count = std::stoull(value);
    } else if (option == "--filter" && !arguments.filter) {
      arguments.filter = value;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

// The rows printed and whether the session has reported its end; the handler runs on the
// session's queue, main waits here.
struct LiveOutput {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t rows = 0;
  std::optional<std::uint64_t> limit;
  bool ended = false;
  bool announced = false;
  std::optional<std::string> failure;
};

int runLive(const LiveArguments& arguments) {
  using namespace vantler;
  // SIGINT and SIGTERM are taken by sigtimedwait below; blocked before any thread starts, so
  // every thread of the core inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto core = NativeNetloomCore::create();
  auto interfaces = await<std::vector<CaptureInterfaceSummary>>(
      [&](auto done) { core->listInterfaces(std::move(done)); });
  if (!interfaces) return fail(interfaces.error().message);
  std::optional<CaptureInterfaceSummary> interface;
  for (const auto& candidate : *interfaces)
    if (candidate.id == arguments.interface || candidate.technicalName == arguments.interface)
      interface = candidate;
  if (!interface) {
    // The core names the failure: it makes sessions only for present interfaces.
    auto refused = await<std::shared_ptr<LiveCaptureSessionProviding>>([&](auto done) {
      core->makeLiveCaptureSession(arguments.interface, CaptureOptions::defaults(std::nullopt),
                                   std::move(done));
    });
    return fail(refused ? "no capture interface named " + arguments.interface
                        : refused.error().message);
  }

  CaptureOptions options = CaptureOptions::defaults(interface);
  options.captureFilterExpression = arguments.filter;
  if (arguments.count) options.stopCondition = CaptureStopCondition::packetCount(*arguments.count);
  const auto validated = core->validateCaptureOptions(options, interface);
  if (!validated) return fail(validated.error().message);
  auto session = await<std::shared_ptr<LiveCaptureSessionProviding>>([&](auto done) {
    core->makeLiveCaptureSession(interface->id, *validated, std::move(done));
  });
  if (!session) return fail(session.error().message);

  // Rows queued past a packet-count limit may still arrive; the host shows only the limit.
  auto output = std::make_shared<LiveOutput>();
  output->limit = arguments.count;
  // Announced once the device is open with its filter: from then on the kernel keeps every
  // packet for the capture, so a user or a script may start the traffic.
  (*session)->setEventHandler([output, name = interface->technicalName](
                                  PacketIngestEventResult event) {
    if (!event) return;
    std::lock_guard lock(output->mutex);
    if (const auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event->payload)) {
      for (const auto& row : batch->summaries) {
        if (output->ended || (output->limit && output->rows >= *output->limit)) break;
        printLine(Json::parse(encodeJSON(row)));
        ++output->rows;
      }
      std::fflush(stdout);
    } else if (const auto* state =
                   std::get_if<PacketIngestEvent::LiveStateChanged>(&event->payload)) {
      if (state->phase == LiveCaptureSessionPhase::running && !output->announced) {
        output->announced = true;
        std::fprintf(stderr, "Capturing on %s\n", name.c_str());
      }
      if (state->phase == LiveCaptureSessionPhase::failed) output->failure = state->message;
      if (state->phase == LiveCaptureSessionPhase::stopped ||
          state->phase == LiveCaptureSessionPhase::failed) {
        output->ended = true;
        output->changed.notify_all();
      }
    }
  });

  const auto started = std::chrono::steady_clock::now();
  if (auto running = await<void>([&](auto done) { (*session)->start(std::move(done)); });
      !running)
    return fail(running.error().message);

  // Wait for the end the session reports, or a signal that stops it.
  const timespec tick{0, 50'000'000};
  bool stopping = false;
  for (;;) {
    {
      std::unique_lock lock(output->mutex);
      if (output->ended) break;
    }
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0 && !stopping) {
      stopping = true;
      auto stopped = await<void>([&](auto done) { (*session)->stop(std::move(done)); });
      if (!stopped) return fail(stopped.error().message);
    }
  }
  std::unique_lock lock(output->mutex);
  if (output->failure) return fail(*output->failure);
  Json closing;
  closing["packets"] = output->rows;
  closing["seconds"] = secondsSince(started);
  printLine(closing);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantler;
  if (argc >= 2 && std::string(argv[1]) == "--live") {
    const auto arguments = parseLive(argc, argv);
    if (!arguments) {
      std::fprintf(stderr, "usage: netloom-demo --live INTERFACE [--count N] [--filter BPF]\n");
      return 2;
    }
    return runLive(*arguments);
  }
  if (argc > 2) {
    std::fprintf(stderr,
                 "usage: netloom-demo [FILE] | --live INTERFACE [--count N] [--filter BPF]\n");
    return 2;
  }
  std::error_code error;
  const auto absolute =
      std::filesystem::absolute(argc == 2 ? argv[1] : NETLOOM_DEMO_DEFAULT_CAPTURE, error);
  const auto url = FileURL::fromPath(absolute);
  if (error || !url) {
    std::fprintf(stderr, "netloom-demo: %s is not a usable path.\n", argc == 2 ? argv[1] : "");
    return 1;
  }

  const auto started = std::chrono::steady_clock::now();
  auto core = NativeNetloomCore::create();
  std::promise<CoreResult<std::shared_ptr<OfflineCaptureDocumentProviding>>> opened;
  core->openOfflineCaptureDocument(*url, [&](auto result) { opened.set_value(std::move(result)); });
  auto document = opened.get_future().get();
  if (!document) {
    std::fprintf(stderr, "netloom-demo: %s\n", document.error().message.c_str());
    return 1;
  }

  // Batches arrive in packet order on the document's load queue; the rows print as they come.
  (*document)->setEventHandler([](PacketIngestEventResult event) {
    if (!event) return;
    if (const auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event->payload))
      for (const auto& row : batch->summaries) printLine(Json::parse(encodeJSON(row)));
  });
  std::promise<CoreResult<PacketSummaryArray>> loaded;
  (*document)->open([&](auto result) { loaded.set_value(std::move(result)); });
  const auto rows = loaded.get_future().get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!rows) {
    std::fprintf(stderr, "netloom-demo: %s\n", rows.error().message.c_str());
    return 1;
  }
  const PacketLoadProgress progress = (*document)->loadProgress();
  Json closing;
  closing["packets"] = rows->size();
  closing["skippedRecords"] = skippedRecords(progress.message);
  closing["partial"] = progress.isPartialResult;
  closing["seconds"] = std::round(seconds * 1000) / 1000;
  printLine(closing);
  return 0;
}
