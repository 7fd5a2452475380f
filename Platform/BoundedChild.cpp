#include "Platform/BoundedChild.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "Platform/UniqueFd.hpp"

namespace netloom::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Ending = BoundedChildResult::Ending;

// How often the parent looks at the child's processor time: a costly child ends at most this
// much past its budget.
constexpr int kWatchIntervalMilliseconds = 10;

// The address space the process has mapped now, from /proc/self/statm (in pages).
std::size_t mappedBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  return read ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))
              : 0;
}

void lowerLimit(int resource, rlim_t value) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < value) value = limit.rlim_max;
  limit.rlim_cur = value;
  limit.rlim_max = value;
  ::setrlimit(resource, &limit);
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The answer travels with its length first, so that a child that died half-way through
// writing is told from one that finished, whatever the host does with SIGCHLD.
[[noreturn]] void runChild(std::move_only_function<std::string()>& work, int answer, pid_t parent,
                           const ChildBudget& budget, rlim_t addressSpace) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGXCPU, SIG_DFL);
  lowerLimit(RLIMIT_CORE, 0);
  // The parent's watch ends the child first; this ends it should the parent stop watching.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(budget.processorTime).count() + 1;
  lowerLimit(RLIMIT_CPU, static_cast<rlim_t>(seconds));
  lowerLimit(RLIMIT_AS, addressSpace);
  std::string output;
  try {
    output = work();
  } catch (...) {
    ::_exit(1);
  }
  const std::uint64_t size = output.size();
  const bool sent = writeAll(answer, &size, sizeof size) && writeAll(answer, output.data(), size);
  ::_exit(sent ? 0 : 1);
}

std::chrono::nanoseconds processorTimeOf(pid_t child) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(child, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return {};
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// By PID only: the host's other children are none of ours. A host that ignores SIGCHLD has the
// child reaped already, which is as good.
void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

BoundedChildResult stop(pid_t child, Ending ending) {
  ::kill(child, SIGKILL);
  reap(child);
  return {ending, {}};
}

// The framed answer, or nothing when the child did not finish writing it.
std::optional<std::string> unframed(const std::string& received) {
  std::uint64_t size = 0;
  if (received.size() < sizeof size) return std::nullopt;
  std::memcpy(&size, received.data(), sizeof size);
  if (received.size() - sizeof size != size) return std::nullopt;
  return received.substr(sizeof size);
}

}  // namespace

BoundedChildResult runInBoundedChild(std::move_only_function<std::string()> work,
                                     const ChildBudget& budget) {
  const rlim_t addressSpace = mappedBytes() + budget.addressSpaceBytes;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {Ending::notStarted, {}};
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t parent = ::getpid();
  const auto started = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return {Ending::notStarted, {}};
  if (child == 0) {
    readEnd.reset();
    runChild(work, writeEnd.get(), parent, budget, addressSpace);
  }
  writeEnd.reset();

  std::string received;
  char chunk[4096];
  for (;;) {
    pollfd readable{readEnd.get(), POLLIN, 0};
    if (::poll(&readable, 1, kWatchIntervalMilliseconds) > 0) {
      const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
      if (n == 0) break;
      if (n > 0) {
        received.append(chunk, static_cast<std::size_t>(n));
        if (received.size() > kBoundedChildOutputLimit + sizeof(std::uint64_t))
          return stop(child, Ending::failed);
      } else if (errno != EINTR && errno != EAGAIN) {
        return stop(child, Ending::failed);
      }
    }
    if (processorTimeOf(child) > budget.processorTime)
      return stop(child, Ending::overProcessorTime);
    if (Clock::now() - started > budget.wallTime) return stop(child, Ending::overWallTime);
  }
  reap(child);
  auto output = unframed(received);
  if (!output) return {Ending::failed, {}};
  return {Ending::finished, std::move(*output)};
}

}  // namespace netloom::platform
