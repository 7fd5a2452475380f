#pragma once

// Fixtures for the engine's offline tests, and the tshark oracle through the dissection tests'
// helpers. The framework keeps its Wireshark settings and logs under XDG_DATA_HOME: every engine
// test binary points it at a private temporary directory before any test runs.

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Model/PacketIngestEvent.hpp"
#include "Vantler/Model/ProviderProtocols.hpp"
#include "Vantler/Model/Support/FileURL.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {

// "applayers/dns.pcap" and the like, under tests/fixtures.
inline std::string fixtureFile(const std::string& relative) {
  std::string path(NETLOOM_FIXTURES_DIR "/");
  path += relative;
  return path;
}

inline vantler::FileURL fixtureURL(const std::string& relative) {
  return *vantler::FileURL::fromPath(fixtureFile(relative));
}

// tshark -2 -n rows of a fixture under tests/fixtures; `extra` adds options.
inline std::vector<OracleRow> tsharkFixtureRows(const std::string& relative,
                                                const std::string& extra = "") {
  return tsharkRows("../" + relative, "-2 -n " + extra);
}

// tshark -2 -n rows of any capture file.
inline std::vector<OracleRow> tsharkPathRows(const std::string& path) {
  return tsharkRows(std::filesystem::relative(path, fixturePath("")).string(), "-2 -n");
}

// The private data home of this test process.
const std::string& engineDataHome();

// One test of this binary run in a process of its own (this binary again), with `variable` set
// to `value` and, when given, its address space limited: for what only a fresh process shows.
struct FreshProcessRun {
  int status = -1;  // as waitpid gives it
  std::string output;  // standard output and error
};
FreshProcessRun runTestInFreshProcess(const std::string& test, const char* variable,
                                      const std::string& value,
                                      std::optional<std::uint64_t> addressSpace = std::nullopt);

// A completion that hands its result to a future.
template <class T>
struct Answer {
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  auto callback() {
    return [promise = promise](T value) { promise->set_value(std::move(value)); };
  }
  T get() { return future.get(); }
};

// A document opened through a core of this process and loaded; null (with a test failure) when
// either fails.
std::shared_ptr<vantler::OfflineCaptureDocumentProviding> loadedDocument(const std::string& path);

// Events as short texts, for tables: "batch replace 0", "state opening", "progress loading 128",
// "metadata pcapng", ...
std::string eventText(const vantler::PacketIngestEventResult& event);

// Every event a handler received, in order, with a way to wait for one.
class EventLog {
 public:
  vantler::PacketIngestEventHandler handler();
  std::vector<std::string> texts() const;
  std::vector<vantler::PacketIngestEventResult> events() const;
  // Blocks until an event whose text is `text` has arrived.
  void waitFor(const std::string& text);

 private:
  struct Shared {
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::vector<vantler::PacketIngestEventResult> events;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A gate a handler can stop at until the test opens it.
class Gate {
 public:
  void open();
  void pass();  // blocks until opened
  void waitUntilReached();
 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  bool reached_ = false;
};

// A capture of `count` packets written by the framework's own writer into a temporary file (the
// fixture's packets repeated in order).
std::string writeRepeatedCapture(const std::string& fixture, std::size_t count,
                                 const std::string& name);

}  // namespace netloom::test
