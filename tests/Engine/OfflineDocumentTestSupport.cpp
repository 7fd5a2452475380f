/*
 * Helpers shared by the engine's offline tests. They fix a private XDG data directory before main
 * and can re-run one test of this binary in a child process to collect its output. They also open
 * and load a document through one process-wide core, turn ingest events into short texts, and hand
 * work between threads. EventLog and Gate each share state between a handler's thread and the
 * test's thread through a mutex and a condition variable, and wake every waiter on each change.
 */
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>

#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"

#include <gtest/gtest.h>

namespace netloom::test {

const std::string& engineDataHome() {
  // Built once, on first call, by a thread-safe static. The namespace-scope flag below forces that
  // call during static initialisation, so XDG_DATA_HOME is set before any test reads it. mkdtemp
  // fills in the trailing XXXXXX in place, which is why the pattern is a writable copy.
  static const std::string home = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "netloom-engine-XXXXXX").string();
    std::string directory(mkdtemp(pattern.data()));
    setenv("XDG_DATA_HOME", directory.c_str(), 1);
    return directory;
  }();
  return home;
}

namespace {
// Before main: the framework reads XDG_DATA_HOME when it first needs its settings.
const bool dataHomeSet = !engineDataHome().empty();
}  // namespace

FreshProcessRun runTestInFreshProcess(const std::string& test, const char* variable,
                                      const std::string& value,
                                      std::optional<std::uint64_t> addressSpace) {
  std::string pattern = (std::filesystem::temp_directory_path() / "netloom-run-XXXXXX").string();
  const int report = ::mkstemp(pattern.data());
  if (report < 0) return {};
  const std::string filter = "--gtest_filter=" + test;
  const pid_t child = ::fork();
  if (child == 0) {
    // Both the soft and hard limits take the given byte count, and the limit is applied only when
    // addressSpace is set. Exit code 120 marks a failed redirect or limit and 121 a failed exec,
    // so these set-up failures can be told apart from the test's own status.
    const rlimit limit{addressSpace.value_or(RLIM_INFINITY), addressSpace.value_or(RLIM_INFINITY)};
    if (::dup2(report, 1) < 0 || ::dup2(report, 2) < 0 ||
        (addressSpace && ::setrlimit(RLIMIT_AS, &limit) != 0))
      ::_exit(120);
    ::setenv(variable, value.c_str(), 1);
    // Re-executes this same binary with a gtest filter, so only the named test runs, in a process
    // with fresh static state and the variable already set.
    const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(121);
  }
  FreshProcessRun run;
  // waitpid is retried when a signal interrupts it. If fork failed, no wait happens, status stays
  // -1, and the report is still read.
  if (child > 0)
    while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
    }
  ::close(report);
  std::ifstream in(pattern);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove(pattern);
  return run;
}

std::shared_ptr<vantler::OfflineCaptureDocumentProviding> loadedDocument(const std::string& path) {
  static const auto core = vantler::NativeNetloomCore::create();
  using Document = std::shared_ptr<vantler::OfflineCaptureDocumentProviding>;
  Answer<vantler::CoreResult<Document>> opened;
  core->openOfflineCaptureDocument(*vantler::FileURL::fromPath(path), opened.callback());
  // Answer turns each completion into a blocking wait, so the document is opened and then loaded
  // before this returns. A failed open fails the test with its message and gives null; a failed
  // load fails the test but still returns the document.
  auto document = opened.get();
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message);
  if (!document) return nullptr;
  Answer<vantler::CoreResult<vantler::PacketSummaryArray>> rows;
  (*document)->open(rows.callback());
  EXPECT_TRUE(rows.get().has_value());
  return *document;
}

std::string eventText(const vantler::PacketIngestEventResult& event) {
  using vantler::PacketIngestEvent;
  if (!event) return "error " + event.error().message;
  // The text is chosen by the payload's type at compile time, with enum fields passed through
  // rawValue. For example, a PacketBatch with disposition append and 128 summaries reads "batch
  // append 128". Payload types not listed read "other".
  return std::visit(
      [](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, PacketIngestEvent::DocumentStateChanged>)
          return "state " + std::string(vantler::rawValue(payload.phase));
        else if constexpr (std::is_same_v<T, PacketIngestEvent::PacketBatch>)
          return "batch " + std::string(vantler::rawValue(payload.disposition)) + " " +
                 std::to_string(payload.summaries.size());
        else if constexpr (std::is_same_v<T, PacketIngestEvent::LoadProgressChanged>)
          return "progress " + std::string(vantler::rawValue(payload.progress.phase)) + " " +
                 std::to_string(payload.progress.loadedPacketCount);
        else if constexpr (std::is_same_v<T, PacketIngestEvent::DocumentMetadataChanged>)
          return "metadata " + std::string(vantler::rawValue(payload.metadata.format));
        else
          return "other";
      },
      event->payload);
}

vantler::PacketIngestEventHandler EventLog::handler() {
  // The handler keeps its own copy of the shared pointer, so it may run after this EventLog is
  // gone. Waiters are woken only after the lock is released.
  return [shared = shared_](vantler::PacketIngestEventResult event) {
    {
      std::lock_guard guard(shared->lock);
      shared->events.push_back(std::move(event));
    }
    shared->arrived.notify_all();
  };
}

std::vector<vantler::PacketIngestEventResult> EventLog::events() const {
  std::lock_guard guard(shared_->lock);
  return shared_->events;
}

std::vector<std::string> EventLog::texts() const {
  std::vector<std::string> texts;
  for (const auto& event : events()) texts.push_back(eventText(event));
  return texts;
}

void EventLog::waitFor(const std::string& text) {
  std::unique_lock guard(shared_->lock);
  // Every stored event is rescanned on each wake-up, so an event that arrived before the call also
  // satisfies it. There is no timeout.
  shared_->arrived.wait(guard, [&] {
    for (const auto& event : shared_->events)
      if (eventText(event) == text) return true;
    return false;
  });
}

void Gate::open() {
  {
    std::lock_guard guard(lock_);
    open_ = true;
  }
  changed_.notify_all();
}

// If open came first, this returns at once. The gate never closes again, so later passes do not
// block.
void Gate::pass() {
  std::unique_lock guard(lock_);
  reached_ = true;
  changed_.notify_all();
  changed_.wait(guard, [&] { return open_; });
}

void Gate::waitUntilReached() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [&] { return reached_; });
}

std::string writeRepeatedCapture(const std::string& fixture, std::size_t count,
                                 const std::string& name) {
  const auto source = vantler::loadCaptureFile(fixtureURL(fixture));
  if (!source || source->records.empty()) return {};
  std::vector<vantler::NativePacketRecord> records;
  // Cycles through the fixture's records, numbering from 1 and shifting each full pass one second
  // later. With 3 source records and a count of 7, records 4 to 6 gain 1 s and record 7 gains 2 s.
  for (std::size_t i = 0; i < count; ++i) {
    auto record = source->records[i % source->records.size()];
    record.identifier = i + 1;
    record.packetNumber = i + 1;
    record.timestamp.secondsSince1970 += static_cast<double>(i / source->records.size());
    records.push_back(std::move(record));
  }
  // An empty result means the fixture failed to load, had no records, or the pcap export failed.
  const std::string path = engineDataHome() + "/" + name;
  auto written = vantler::exportCaptureFile(records, *vantler::FileURL::fromPath(path),
                                            vantler::CaptureFileFormat::pcap, {}, {}, {});
  return written ? path : std::string();
}

}  // namespace netloom::test
