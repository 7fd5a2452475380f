// A host quits at the awkward moments of an object's life: holding a loaded document, in the
// middle of a load, right after a one-shot load, holding a running capture, just after releasing
// either, while libwireshark starts, while two loads take it from each other. Each run is a child
// process (the host of tests/support/engine) that must exit with its own status and with all of
// its output. Under ThreadSanitizer the host is built with it too, and must exit without a
// report: libraries that libwireshark uses clean up at exit while engine threads still run.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/Engine/LiveNetworkSupport.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// How often each case runs; NETLOOM_QUIT_REPEATS raises it for a longer look. A sanitized run
// takes seconds.
int repeats() {
  const char* text = std::getenv("NETLOOM_QUIT_REPEATS");
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : kThreadSanitizer ? 1 : 3;
}

std::string readAll(int fd) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// "" when the output is whole: rows numbered 1, 2, 3... and a closing "done N" as the last line,
// with at least `least` rows. With `fallbackLogged`, the framework's own log lines may come
// anywhere: a document that lost libwireshark to another logs it, until the process exits.
std::string incompleteness(const std::string& output, std::uint64_t least, bool fallbackLogged) {
  std::istringstream lines(output);
  std::string line;
  std::uint64_t rows = 0;
  std::optional<std::uint64_t> done;
  while (std::getline(lines, line)) {
    if (fallbackLogged && line.starts_with("[Netloom][Wireshark] ")) continue;
    if (done) return "a line after the closing one: " + line;
    if (line.starts_with("done ")) {
      done = std::stoull(line.substr(5));
    } else if (line != "row " + std::to_string(rows + 1)) {
      return "line " + std::to_string(rows + 1) + " reads \"" + line + "\"";
    } else {
      ++rows;
    }
  }
  if (!done) return "no closing line after " + std::to_string(rows) + " rows";
  if (*done != rows) return "closing line counts " + std::to_string(*done) + " of " + std::to_string(rows);
  if (rows < least) return "only " + std::to_string(rows) + " rows";
  return "";
}

struct QuitCase {
  const char* mode;
  bool live;
  std::uint64_t leastRows;
  bool fallbackLogged;
  // Also under ThreadSanitizer: the moments when engine threads are inside libwireshark, or
  // about to enter it, as the host exits.
  bool sanitized;
};

TEST(HostExit, AHostThatQuitsAtAnyMomentExitsWithItsOwnStatusAndAllItsOutput) {
  constexpr std::size_t kPackets = 20000;
  const std::string capture = writeRepeatedCapture("applayers/http.pcap", kPackets, "quit-host.pcap");
  ASSERT_FALSE(capture.empty());
  std::string why;
  auto network = VethNamespace::make(why);

  const QuitCase cases[] = {
      {"hold-document", false, kPackets, false, false},
      {"release-document", false, kPackets, false, false},
      {"mid-load", false, 1, false, true},
      {"release-mid-load", false, 1, false, false},
      {"summaries", false, kPackets, false, false},
      {"two-documents", false, 1, true, true},
      {"opening", false, 0, false, true},
      {"hold-live", true, 20, false, true},
      {"release-live", true, 20, false, false},
  };
  for (const auto& quit : cases) {
    if (kThreadSanitizer && !quit.sanitized) continue;
    if (quit.live && !network) {
      std::cout << "[  SKIPPED ] " << quit.mode << ": " << why << "\n";
      continue;
    }
    for (int round = 1; round <= repeats(); ++round) {
      SCOPED_TRACE(std::string(quit.mode) + ", round " + std::to_string(round));
      const std::string target = quit.live ? network->hostInterface() : capture;
      // Every report fails the run: by the status, and by the report itself on standard error.
      auto child = ChildProcess::spawn({NETLOOM_QUIT_HOST, quit.mode, target},
                                       {"TSAN_OPTIONS=exitcode=66"});
      ASSERT_TRUE(child);
      std::string output;
      std::thread reader([&] { output = readAll(child->standardOutput()); });
      std::atomic<bool> sending = quit.live;
      std::thread sender;
      if (quit.live) {
        if (!child->waitForOutput("capturing")) {
          ADD_FAILURE() << "the capture never ran: " << child->output();
          sending = false;
        }
        sender = std::thread([&] {
          while (sending) network->sendDatagrams(40000, 50);
        });
      }
      // Read as it comes, so that a long report never blocks the host on a full pipe.
      std::string errors = child->output();
      std::thread errorReader([&] { errors += readAll(child->standardError()); });
      const auto status = child->waitForExit(std::chrono::seconds(120));
      sending = false;
      if (sender.joinable()) sender.join();
      reader.join();
      errorReader.join();
      EXPECT_EQ(status, std::optional<int>(0)) << errors;
      EXPECT_EQ(errors.find("ThreadSanitizer"), std::string::npos) << errors;
      EXPECT_EQ(incompleteness(output, quit.leastRows, quit.fallbackLogged), "");
    }
  }
}

}  // namespace
}  // namespace netloom::test
