#pragma once

// What the live replay benchmarks share: a veth pair in a network namespace of their own, a
// 1,000,000-frame UDP capture from the namespace end to the host end, a replayer child that
// injects it at full speed on the namespace end, dumpcap listening beside the capture under test
// with the same filter, buffer and snapshot length, and the process figures (CPU, resident and
// heap memory) both report.

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LiveNetworkSupport.hpp"

namespace netloom::bench {

inline constexpr std::size_t kReplayPacketCount = 1'000'000;
inline constexpr std::int64_t kReplaySnapshotLength = 65535;
inline constexpr std::int64_t kReplayBufferMebibytes = 4;
inline constexpr std::int64_t kReplayReadTimeoutMilliseconds = 250;

// The `index`th frame of the replay: valid UDP over 64 flows from `from` to `to` (dotted IPv4),
// with the frame lengths of the file-loading benchmark's capture.
std::vector<std::uint8_t> replayFrame(std::size_t index, const std::string& from, const std::string& to);

class LiveReplay {
 public:
  // Call from main before any thread exists: it forks the replayer. Nothing, with the reason in
  // `why`, where the pair cannot be made.
  static std::optional<LiveReplay> prepare(const std::string& tag, std::string& why);
  LiveReplay(LiveReplay&& other) noexcept;
  LiveReplay& operator=(LiveReplay&&) = delete;
  // Ends the replayer by its PID when it still runs and removes the folder and the pair.
  ~LiveReplay();

  const netloom::test::VethNamespace& veth() const { return *veth_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Exactly the replayed frames.
  std::string captureFilter() const { return "udp and src host " + veth_->peerAddress(); }

  // Starts the replay (once) and waits until every frame is injected; the replayer's usage.
  std::optional<rusage> replayAndWait();

 private:
  LiveReplay() = default;
  std::optional<netloom::test::VethNamespace> veth_;
  std::filesystem::path folder_;
  pid_t replayer_ = -1;
  int go_ = -1;  // one byte starts the replay
};

// dumpcap on the host end with the replay's filter, buffer and snapshot length.
class DumpcapBeside {
 public:
  struct Figures {
    double stored = 0;
    double dropped = 0;
    double cpuNanosecondsPerStoredPacket = 0;
  };
  // Nothing when it did not start capturing.
  static std::optional<DumpcapBeside> start(const LiveReplay& replay);
  // Ends it by its PID; its figures, its CPU less the replayer's (both are this process's
  // children). Nothing, after printing what it said, when its closing figures are missing.
  std::optional<Figures> finish(const rusage& replayerUsage);

 private:
  DumpcapBeside(netloom::test::ChildProcess process, rusage childrenBefore)
      : process_(std::move(process)), childrenBefore_(childrenBefore) {}
  netloom::test::ChildProcess process_;
  rusage childrenBefore_;
};

double cpuSeconds(const rusage& usage);
double processCpuSeconds();
long residentKilobytes();
// Bytes the allocator has handed out and not taken back, in every arena and mapping.
std::uint64_t heapBytesInUse();
// The one-minute load average, as /proc/loadavg gives it.
double loadAverage();

// Makes `replay` (forking its replayer before any thread exists), runs the registered benchmarks
// over it, and removes it; a benchmark finds no replay where the pair could not be made.
int runWithLiveReplay(int argc, char** argv, const std::string& tag, std::optional<LiveReplay>& replay);

// Waits in half-second steps until `done` holds, or `progress` has not moved for three steps.
void waitUntilSettled(const std::function<std::uint64_t()>& progress, const std::function<bool()>& done);

}  // namespace netloom::bench
