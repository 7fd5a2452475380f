#pragma once

// Real traffic for live capture tests: a network namespace with a veth pair that the test makes
// and removes itself, child processes the test starts and ends by their own PID, and UDP
// datagrams sent into the namespace.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/UniqueFd.hpp"

namespace netloom::test {

// Runs `argv` (no shell) and waits; its exit status, or -1 when it could not run.
int runCommand(const std::vector<std::string>& argv);

// A child process whose standard output and error the test reads; ended by its PID when still
// running.
class ChildProcess {
 public:
  // `environment` holds NAME=value entries that replace or add to this process's own.
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& environment = {});

  // Its standard output and error, pipes; waitForOutput reads the error too.
  int standardOutput() const { return out_.get(); }
  int standardError() const { return errors_.get(); }
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Reads standard error until `text` shows up; false at its end or after the patience runs out.
  bool waitForOutput(const std::string& text);
  // Its exit status, or nothing when it did not exit in time (it is then ended by SIGTERM).
  std::optional<int> waitForExit(std::chrono::seconds patience);
  void terminate();
  const std::string& output() const { return output_; }

 private:
  ChildProcess(pid_t pid, netloom::platform::UniqueFd out, netloom::platform::UniqueFd errors)
      : pid_(pid), out_(std::move(out)), errors_(std::move(errors)) {}
  pid_t pid_ = -1;
  netloom::platform::UniqueFd out_;
  netloom::platform::UniqueFd errors_;
  std::string output_;
};

// Frames of a classic pcap stream read from a pipe as they come.
class PcapPipeReader {
 public:
  explicit PcapPipeReader(int fd) : fd_(fd) {}
  // Reads until `done` holds for the frames so far, asking it at least every 50 ms; false at the
  // stream's end or after the patience runs out.
  bool readUntil(const std::function<bool(const std::vector<std::vector<std::uint8_t>>&)>& done);
  const std::vector<std::vector<std::uint8_t>>& frames() const { return frames_; }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  bool sawHeader_ = false;
  std::vector<std::vector<std::uint8_t>> frames_;
};

// A namespace "netloom-live-<pid>-<n>" holding one end of a veth pair; the other end stays here.
// The host end has 10.213.<n>.1/30 and a fixed neighbour entry for the namespace end at
// 10.213.<n>.2, so that nothing waits for address resolution. <n> is leased across processes
// (see make), since the host ends of all pairs share one routing table.
class VethNamespace {
 public:
  // Nothing, with the reason in `why`, when this process may not make one.
  static std::optional<VethNamespace> make(std::string& why);
  VethNamespace(VethNamespace&& other) noexcept;
  VethNamespace& operator=(VethNamespace&&) = delete;
  ~VethNamespace();

  const std::string& namespaceName() const { return namespace_; }
  const std::string& hostInterface() const { return host_; }
  const std::string& peerInterface() const { return peer_; }
  const std::string& hostAddress() const { return hostAddress_; }
  const std::string& peerAddress() const { return peerAddress_; }

  // `count` datagrams from the host end to the namespace end's `port`, each payload different.
  bool sendDatagrams(std::uint16_t port, std::size_t count, std::size_t payloadSize = 64) const;

 private:
  VethNamespace() = default;
  std::string namespace_;
  std::string host_;
  std::string peer_;
  std::string hostAddress_;
  std::string peerAddress_;
  netloom::platform::UniqueFd subnetLease_;
};

}  // namespace netloom::test
