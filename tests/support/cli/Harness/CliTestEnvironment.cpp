/*
 * Provides a test harness that runs the CLI and the scripted application as child processes
 * through posix_spawn. runProcess collects stdout and stderr through pipes under a deadline, then
 * reaps the child. CliTestEnvironment builds a private temporary tree and derives each child's
 * environment from the parent's, plus fixed directory variables and per-test overrides. It starts
 * the application and waits for its ready line, and reads the JSON Lines journal. Its destructor
 * stops the started application, terminates any journalled process still alive, and deletes the
 * tree.
 */
#include "tests/support/cli/Harness/CliTestEnvironment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "Platform/UniqueFd.hpp"

extern char** environ;

namespace netloom::standin {

namespace {

using platform::UniqueFd;

// Exit codes pass through unchanged; a signal maps to 128 plus its number, e.g. SIGKILL (9) gives
// 137; anything else gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Signal 0 only tests that the pid exists and can be signalled; pids of 0 or below are rejected
// first because kill would then address a process group.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Starts `program` with standard input on /dev/null and standard output (and error, when given)
// on the descriptors passed; returns the process id, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, int outFd, int errFd) {
  // argv and envp point into these strings, so they must outlive posix_spawn; program also becomes
  // argv[0].
  std::vector<std::string> argumentStorage{program};
  argumentStorage.insert(argumentStorage.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentStorage = environment;
  std::vector<char*> argv, envp;
  for (auto& a : argumentStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environmentStorage) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions apply in the child only. dup2 clears close-on-exec on the copy, so of the
  // O_CLOEXEC pipe ends only the ones placed on 1 and 2 survive exec.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so program must be a path.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, std::chrono::seconds limit) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = spawn(program, arguments, environment, outWrite.get(), errWrite.get());
  if (pid < 0) throw std::runtime_error("cannot start " + program);
  // The parent's write ends are closed right after spawning, so end of file arrives once every
  // copy held by the child side is closed.
  outWrite.reset();
  errWrite.reset();

  ProcessResult result;
  const auto deadline = started + limit;
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  int open = 2;
  // Both pipes are drained until each reports end of file, so a child filling one pipe while the
  // other is quiet never stalls on a full pipe.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // An EINTR from poll repeats the loop with a recomputed timeout; any other poll error ends
    // collection.
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Retries on EINTR so the child is reaped before its status is decoded.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.elapsed = std::chrono::steady_clock::now() - started;
  result.status = decodeStatus(status);
  return result;
}

CliTestEnvironment::CliTestEnvironment() {
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700.
  std::string pattern = "/tmp/nlt-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(dataHome());
  std::filesystem::create_directories(root_ / "nodata");
  ::mkdir(runtimeBase().c_str(), 0700);
}

CliTestEnvironment::~CliTestEnvironment() {
  if (standin_ > 0) stopStandin();
  // A stand-in that netloom-cli launched is not our child; end it by its journalled pid.
  for (const auto& start : journal("start")) {
    const pid_t pid = start.value("pid", -1);
    if (alive(pid)) ::kill(pid, SIGTERM);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void CliTestEnvironment::setScript(const nlohmann::json& script) {
  const auto path = root_ / "script.json";
  // The temporary ofstream is flushed and closed at the end of this statement, before any process
  // can read the path.
  std::ofstream(path) << script.dump();
  setVariable("NETLOOM_STANDIN_SCRIPT", path.string());
}

std::vector<std::string> CliTestEnvironment::environment() const {
  // A map keeps one value per name, so later assignments replace inherited values, and the list
  // comes out sorted by name.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // The parent's NETLOOM_APP_EXECUTABLE is dropped, so only setVariable can supply one.
  variables.erase("NETLOOM_APP_EXECUTABLE");
  variables["HOME"] = home().string();
  variables["XDG_DATA_HOME"] = dataHome().string();
  variables["XDG_RUNTIME_DIR"] = runtimeBase().string();
  variables["XDG_DATA_DIRS"] = (root_ / "nodata").string();
  variables["NETLOOM_STANDIN_JOURNAL"] = journalPath().string();
  // extra_ is applied last, so a test can override even HOME or the journal path; an empty value
  // erases the name, whether inherited or fixed.
  for (const auto& [name, value] : extra_) {
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> list;
  for (const auto& [name, value] : variables) list.push_back(name + "=" + value);
  return list;
}

ProcessResult CliTestEnvironment::runCLI(const std::vector<std::string>& arguments,
                                         std::chrono::seconds limit) const {
  return runProcess(NETLOOM_CLI_EXECUTABLE, arguments, environment(), limit);
}

bool CliTestEnvironment::startStandin() {
  int readyPipe[2];
  if (::pipe2(readyPipe, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(readyPipe[0]), writeEnd(readyPipe[1]);
  // The child's stdout is the ready pipe; errFd -1 leaves stderr inherited.
  standin_ = spawn(NETLOOM_STANDIN_EXECUTABLE, {}, environment(), writeEnd.get(), -1);
  // Closing the parent's copy lets the read below see end of file if the child exits without
  // writing.
  writeEnd.reset();
  if (standin_ < 0) return false;
  // The first line is "ready"; the end of the pipe without it means the stand-in gave up.
  std::string line;
  pollfd fd{readEnd.get(), POLLIN, 0};
  // Each poll waits up to 30 s for more bytes; reading stops at the first newline, a timeout, end
  // of file or a read error.
  while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 30'000) > 0) {
    char buffer[64];
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Anything but a first line of exactly ready counts as failure.
  return line.starts_with("ready\n");
}

int CliTestEnvironment::stopStandin() {
  if (standin_ <= 0) return -1;
  ::kill(standin_, SIGTERM);
  int status = 0;
  while (::waitpid(standin_, &status, 0) < 0 && errno == EINTR) {
  }
  // Reset so that a second call, or the destructor, does nothing.
  standin_ = -1;
  return decodeStatus(status);
}

std::vector<nlohmann::json> CliTestEnvironment::journal(const std::string& event) const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(journalPath());
  for (std::string line; std::getline(in, line);) {
    // Lines that do not parse are skipped rather than failing the whole read.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    // An empty event selects every entry.
    if (event.empty() || entry.value("event", "") == event) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace netloom::standin
