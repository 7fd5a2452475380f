// Demo host: opens a capture file through the framework's exported core, as the application
// does, and prints every packet row the document delivers (the PacketSummary JSON form, one line
// each, in packet order), then one closing line with the packet count, the skipped records,
// whether the load was partial and how long it took.
//   netloom-demo [FILE]    (default: a small real capture bundled with the tests)
// A file that cannot be opened prints the core's error text and exits with 1.

#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  using namespace vantler;
  if (argc > 2) {
    std::fprintf(stderr, "usage: netloom-demo [FILE]\n");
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
  std::promise<CoreResult<std::vector<PacketSummary>>> loaded;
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
