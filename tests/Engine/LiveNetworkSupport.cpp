/*
 * Sets up and drives real processes and interfaces for the live network tests. Commands start
 * through posix_spawnp with stdin from /dev/null and their output piped or discarded. ChildProcess
 * keeps a child's standard error for waitForOutput and terminates the child when dropped.
 * PcapPipeReader splits a little-endian pcap stream on a pipe into frames until a done predicate
 * is satisfied. VethNamespace leases a 10.213.N.0/30 subnet under a file lock, clears leftovers of
 * dead test processes and builds a veth pair with its peer in a new namespace; sendDatagrams sends
 * UDP across the pair from the host address.
 */
#include "LiveNetworkSupport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

extern char** environ;

namespace netloom::test {

using netloom::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// Pointers into the given strings, ended by a null; they stay valid only while those strings live
// unchanged.
std::vector<char*> argumentVector(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// This process's environment, with `changes` (NAME=value) in place of the entries they name.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  // A change NAME=value replaces only the entry with exactly that name: "PATH=/x" replaces PATH
  // but keeps PATHEXT, because the change must have '=' right after the name. Changes are appended
  // after the kept entries.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' gives npos, so its whole text counts as its name.
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const std::string& change) {
      return change.size() > name.size() && change.starts_with(name) && change[name.size()] == '=';
    });
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), changes.begin(), changes.end());
  return entries;
}

pid_t spawnWithOutput(const std::vector<std::string>& argv, int stdoutFd, int stderrFd,
                      const std::vector<std::string>& environment = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input is always /dev/null, so a command never waits on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    // The dup2 copy has no close-on-exec flag, so the child keeps the pipe while the O_CLOEXEC
    // originals close at exec.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    // A negative descriptor discards that stream.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  auto args = argumentVector(argv);
  // entries stays alive to this point because envp points into its strings.
  const auto entries = environmentWith(environment);
  auto envp = argumentVector(entries);
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // -1 when spawning failed; posix_spawnp returns its error rather than setting errno.
  return failed == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // -1 for a child ended by a signal or for a failed wait, so such a case never passes for an exit
  // status of 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int runCommand(const std::vector<std::string>& argv) {
  const pid_t pid = spawnWithOutput(argv, -1, -1);
  // -1 both when the command could not start and when it did not exit normally.
  return pid < 0 ? -1 : waitExit(pid);
}

namespace {

// What `argv` writes to its standard output, once it has exited.
std::string commandOutput(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  UniqueFd outRead(out[0]);
  UniqueFd outWrite(out[1]);
  const pid_t pid = spawnWithOutput(argv, outWrite.get(), -1);
  // The parent's write end must be closed, or read would never see the end of the stream after the
  // child exits.
  outWrite.reset();
  if (pid < 0) return {};
  std::string text;
  char chunk[4096];
  // Reads to the end of the stream before reaping, so a child that fills the pipe is not left
  // blocked waiting for a reader.
  for (ssize_t n; (n = ::read(outRead.get(), chunk, sizeof chunk)) != 0;) {
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  waitExit(pid);
  return text;
}

// A test process that was killed (a time-out, a stopped run) leaves its pair behind, and the
// kernel drops its lease: a pair made later on the same subnet would then send into the old
// one, whose route came first. Whoever holds the lease removes what still has the subnet's
// address, and namespaces of test processes that are gone.
void removeLeftovers(const std::string& hostAddress) {
  // Lists the interfaces that hold exactly this subnet's host address.
  std::istringstream links(commandOutput({"ip", "-o", "-4", "addr", "show", "to", hostAddress + "/32"}));
  for (std::string line; std::getline(links, line);) {
    std::istringstream fields(line);
    std::string index, name;
    // With -o the second field is the interface name, possibly followed by '@' and its peer; that
    // suffix is cut off before deletion.
    if (fields >> index >> name) runCommand({"ip", "link", "del", name.substr(0, name.find('@'))});
  }
  std::istringstream namespaces(commandOutput({"ip", "netns", "list"}));
  constexpr std::string_view kPrefix = "netloom-live-";
  for (std::string line; std::getline(namespaces, line);) {
    // A listing line may add an id after a space; only the name before the space is kept.
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    // The name goes on as "<pid>-<n>", as make builds it; atol stops at the '-' and yields the
    // pid.
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + kPrefix.size()));
    // Signal 0 only probes: ESRCH means that process is gone, so its namespace is deleted; a live
    // process or a permission error leaves the namespace alone.
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) runCommand({"ip", "netns", "del", name});
  }
}

}  // namespace

// MARK: - ChildProcess

std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& environment) {
  int out[2];
  int errors[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd outRead(out[0]);
  UniqueFd outWrite(out[1]);
  // If the second pipe fails, the first pair is already owned and closes on return.
  if (::pipe2(errors, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd errorsRead(errors[0]);
  UniqueFd errorsWrite(errors[1]);
  const pid_t pid = spawnWithOutput(argv, outWrite.get(), errorsWrite.get(), environment);
  // The write ends close when this returns, so only the child holds them and reads reach end of
  // stream once the child exits.
  if (pid < 0) return std::nullopt;
  return ChildProcess(pid, std::move(outRead), std::move(errorsRead));
}

// The moved-from object's pid becomes -1, so its destructor sends no signal.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      errors_(std::move(other.errors_)),
      output_(std::move(other.output_)) {}

// Dropping a running child sends it SIGTERM and reaps it; see terminate.
ChildProcess::~ChildProcess() { terminate(); }

// Only standard error is read here. output_ grows across calls, so text split over several reads,
// or read during an earlier wait, is still found.
bool ChildProcess::waitForOutput(const std::string& text) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{errors_.get(), POLLIN, 0};
    // False on time-out or poll error; the whole wait lasts at most 20 seconds.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(errors_.get(), chunk, sizeof chunk);
    // False once the child has closed its standard error or the read fails.
    if (n <= 0) return false;
    output_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::seconds patience) {
  const auto deadline = Clock::now() + patience;
  while (pid_ > 0) {
    int status = 0;
    // WNOHANG checks without blocking; the loop checks every 20 ms until the deadline.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Already reaped, so terminate and the destructor do nothing more.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() > deadline) break;
    ::usleep(20'000);
  }
  // A child still running after patience is terminated, and no status is returned.
  terminate();
  return std::nullopt;
}

void ChildProcess::terminate() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Blocks until the child has exited; waitExit retries on EINTR.
  waitExit(pid_);
  pid_ = -1;
  // What it wrote on its way out (its closing figures), up to the end of the pipe.
  char chunk[4096];
  ssize_t n = 0;
  // With the child gone this read reaches end of stream instead of blocking; whatever was left is
  // appended to output_.
  while (errors_ && (n = ::read(errors_.get(), chunk, sizeof chunk)) > 0) {
    output_.append(chunk, static_cast<std::size_t>(n));
  }
}

// MARK: - PcapPipeReader

bool PcapPipeReader::readUntil(
    const std::function<bool(const std::vector<std::vector<std::uint8_t>>&)>& done) {
  // Twenty seconds in all for done to become true.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Reads a little-endian 32-bit value from buffer_ at the given offset.
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(buffer_[at]) | static_cast<std::uint32_t>(buffer_[at + 1]) << 8 |
           static_cast<std::uint32_t>(buffer_[at + 2]) << 16 | static_cast<std::uint32_t>(buffer_[at + 3]) << 24;
  };
  for (;;) {
    // Little-endian, as written on this machine.
    if (!sawHeader_ && buffer_.size() - consumed_ >= 24) {
      // The 24-byte file header is skipped once. buffer_ keeps every byte, and consumed_ marks how
      // far frames have been taken.
      consumed_ += 24;
      sawHeader_ = true;
    }
    while (sawHeader_ && buffer_.size() - consumed_ >= 16) {
      // Captured length, at offset 8 of the 16-byte record header: a 60-byte frame needs 76 bytes
      // buffered before it is taken.
      const std::size_t length = u32(consumed_ + 8);
      // An incomplete record stays in the buffer until more bytes arrive and is taken on a later
      // pass.
      if (buffer_.size() - consumed_ < 16 + length) break;
      const auto* start = buffer_.data() + consumed_ + 16;
      frames_.emplace_back(start, start + length);
      consumed_ += 16 + length;
    }
    // done sees every frame taken so far, including frames from earlier calls.
    if (done(frames_)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Short slices, so that `done` may act (send a probe) while nothing comes.
    pollfd p{fd_, POLLIN, 0};
    // Each poll waits at most 50 ms, and less when the deadline is nearer.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    if (ready < 0) return false;
    if (ready == 0) continue;
    std::uint8_t chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // End of stream or a read error ends the wait with false.
    if (n <= 0) return false;
    buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
}

// MARK: - VethNamespace

std::optional<VethNamespace> VethNamespace::make(std::string& why) {
  // Shared by every call in this process, so each pair gets its own n for its names.
  static std::atomic<int> counter{0};
  const int n = counter++;
  VethNamespace made;
  // Two host ends with one subnet would route one pair's packets into the other: parallel test
  // processes (two CTest jobs, another clone's CI) take each subnet under an exclusive lock on a
  // file of its own, held while the pair lives and dropped by the kernel when the process ends.
  std::filesystem::create_directories("/run/lock/netloom-test-subnets");
  int subnet = 0;
  // Tries up to 250 subnets from a start set by pid and n, wrapping from 250 back to 1: pid 1000
  // with n 0 starts at 1000 % 250 + 1 = 1, then tries 2, and so on.
  for (int tried = 0; tried < 250 && !made.subnetLease_; ++tried) {
    const int candidate = (static_cast<int>(::getpid()) + n * 7 + tried) % 250 + 1;
    const auto lockPath = "/run/lock/netloom-test-subnets/" + std::to_string(candidate);
    UniqueFd lease(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // A non-blocking exclusive lock: a subnet held elsewhere is passed over, and its descriptor
    // closes at the end of the iteration.
    if (lease && ::flock(lease.get(), LOCK_EX | LOCK_NB) == 0) {
      // The lease is kept in the object, so the lock lasts as long as the pair.
      made.subnetLease_ = std::move(lease);
      subnet = candidate;
    }
  }
  if (!made.subnetLease_) {
    why = "every test subnet is in use by other processes";
    return std::nullopt;
  }
  // The namespace name carries the pid, which removeLeftovers reads back to tell whether its maker
  // still runs.
  made.namespace_ = "netloom-live-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  // Interface names stay short, with at most five pid digits and two digits of n: "nlh12345x99" is
  // 11 characters, under the Linux limit of 15.
  const auto tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(n % 100);
  made.host_ = "nlh" + tag;
  made.peer_ = "nlp" + tag;
  const std::string& peer = made.peer_;
  // Host and peer take .1 and .2 of the /30 subnet.
  made.hostAddress_ = "10.213." + std::to_string(subnet) + ".1";
  made.peerAddress_ = "10.213." + std::to_string(subnet) + ".2";
  // Runs only after the lease is held, so it never removes the pair of another live process on
  // this subnet.
  removeLeftovers(made.hostAddress_);
  const std::string peerMac = "02:4e:4c:00:00:02";

  if (runCommand({"ip", "netns", "add", made.namespace_}) != 0) {
    why = "cannot make a network namespace (needs CAP_NET_ADMIN and the ip tool)";
    // Cleared so that the destructor deletes nothing this call did not make.
    made.namespace_.clear();
    return std::nullopt;
  }
  // The peer end is created directly inside the namespace with a fixed address. IPv6 is switched
  // off on both sides, so the ends send no IPv6 packets of their own. A permanent neighbour entry
  // lets the host send to the peer without an ARP exchange.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", made.host_, "address", "02:4e:4c:00:00:01", "type", "veth", "peer", "name",
       peer, "address", peerMac, "netns", made.namespace_},
      {"sysctl", "-q", "-w", "net.ipv6.conf." + made.host_ + ".disable_ipv6=1"},
      {"ip", "addr", "add", made.hostAddress_ + "/30", "dev", made.host_},
      {"ip", "link", "set", made.host_, "up"},
      {"ip", "neigh", "replace", made.peerAddress_, "lladdr", peerMac, "dev", made.host_, "nud",
       "permanent"},
      {"ip", "netns", "exec", made.namespace_, "sysctl", "-q", "-w",
       "net.ipv6.conf.all.disable_ipv6=1"},
      {"ip", "-n", made.namespace_, "addr", "add", made.peerAddress_ + "/30", "dev", peer},
      {"ip", "-n", made.namespace_, "link", "set", peer, "up"},
  };
  for (const auto& step : steps) {
    if (runCommand(step) != 0) {
      // When any step fails, returning drops made, whose destructor deletes the namespace and the
      // host end created so far.
      why = "setting up the veth pair failed at: " + step[0] + " " + step[1] + " " + step[2];
      return std::nullopt;
    }
  }
  return made;
}

// The moved-from object gets an empty namespace name, so its destructor does nothing.
VethNamespace::VethNamespace(VethNamespace&& other) noexcept
    : namespace_(std::exchange(other.namespace_, {})),
      host_(std::move(other.host_)),
      peer_(std::move(other.peer_)),
      hostAddress_(std::move(other.hostAddress_)),
      peerAddress_(std::move(other.peerAddress_)),
      subnetLease_(std::move(other.subnetLease_)) {}

VethNamespace::~VethNamespace() {
  if (namespace_.empty()) return;
  // Deleting the namespace deletes its end of the pair, and with it the host end.
  runCommand({"ip", "netns", "del", namespace_});
  // Runs in case the host end outlived the namespace; its exit status is ignored.
  if (!host_.empty()) runCommand({"ip", "link", "del", host_});
}

bool VethNamespace::sendDatagrams(std::uint16_t port, std::size_t count, std::size_t payloadSize) const {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, hostAddress_.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, peerAddress_.c_str(), &to.sin_addr);
  // Bound to the host address, so the datagrams leave through the host end of the pair toward the
  // peer.
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
  std::string payload(payloadSize, 'n');
  for (std::size_t i = 0; i < count; ++i) {
    const auto tag = std::to_string(i);
    // Each payload starts with its index in decimal over the 'n' filler: index 12 with size 5
    // gives "12nnn".
    std::copy(tag.begin(), tag.end(), payload.begin());
    // Any short or failed send stops the loop at once with false.
    if (::sendto(socket.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(payload.size())) {
      return false;
    }
  }
  return true;
}

}  // namespace netloom::test
