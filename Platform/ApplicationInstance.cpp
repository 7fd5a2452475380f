/*
 * Locates, detects and launches the host application as a separate process. isApplicationRunning
 * probes the lock file with a non-blocking shared flock, while ApplicationLock::acquire takes it
 * exclusively and retries briefly so that a concurrent probe does not make it fail.
 * findApplicationCommand prefers the environment variable, then walks the data directories and
 * parses the first desktop file whose Exec line yields a command, through unescapeDesktopValue,
 * then splitExec, then expandFieldCodes. spawnDetached starts the command in a new session, and
 * watchProcessExit waits for it on a detached thread.
 */
#include "Platform/ApplicationInstance.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "Platform/Directories.hpp"
#include "Platform/FileAccess.hpp"

// Passed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace netloom::platform {

namespace {

// 1 MiB. A larger desktop file makes readAll fail, and that directory is skipped.
constexpr std::size_t largestDesktopFile = 1 << 20;

// The desktop entry string escapes: \s \n \t \r \\.
std::string unescapeDesktopValue(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A lone backslash at the very end is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    switch (value[++i]) {
      case 's': out.push_back(' '); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '\\': out.push_back('\\'); break;
      // An unknown escape keeps both characters, so "\x" stays "\x".
      default: out.push_back('\\'); out.push_back(value[i]); break;
    }
  }
  return out;
}

// Splits an Exec value into arguments: double quotes group, and inside them a backslash
// escapes '"', '`', '$' and '\'. Fails on an unterminated quote.
std::optional<std::vector<std::string>> splitExec(std::string_view exec) {
  std::vector<std::string> arguments;
  std::string current;
  // Separate from current.empty() so that an empty quoted argument counts: `a "" b` gives three
  // arguments.
  bool inArgument = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == '"') {
      inArgument = true;
      // Quoted text continues the current argument, so a"b c"d becomes the single argument "ab
      // cd".
      for (++i;; ++i) {
        if (i >= exec.size()) return std::nullopt;
        if (exec[i] == '"') break;
        // The character after a backslash is copied as it is and cannot close the quote.
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        current.push_back(exec[i]);
      }
    } else if (c == ' ' || c == '\t') {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current.push_back(c);
      inArgument = true;
    }
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

// Field codes stand for files, URLs and icons that a plain launch does not pass.
std::optional<std::string> expandFieldCodes(const std::string& argument) {
  // An argument that is exactly one field code, such as "%f", is dropped from the command
  // entirely, which is why the caller checks for nullopt.
  if (argument.size() == 2 && argument[0] == '%' && argument[1] != '%') return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    // Inside a longer argument a field code is removed and "%%" becomes "%", so "--file=%u" gives
    // "--file=". A lone trailing "%" is kept.
    if (argument[i] == '%' && i + 1 < argument.size()) {
      ++i;
      if (argument[i] == '%') out.push_back('%');
      continue;
    }
    out.push_back(argument[i]);
  }
  return out;
}

}  // namespace

std::filesystem::path applicationLockPath(const std::filesystem::path& runtimeDir) {
  return runtimeDir / "app.lock";
}

// A missing or unopenable lock file counts as not running.
bool isApplicationRunning(const std::filesystem::path& runtimeDir) {
  UniqueFd fd(::open(applicationLockPath(runtimeDir).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  // Getting a shared lock proves that nobody holds the exclusive one, so it is released at once
  // and the answer is false.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  // Only EWOULDBLOCK means a holder exists; any other flock error also reports not running.
  return errno == EWOULDBLOCK;
}

std::expected<ApplicationLock, int> ApplicationLock::acquire(const std::filesystem::path& runtimeDir) {
  UniqueFd fd(::open(applicationLockPath(runtimeDir).c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  // A running check holds a shared lock for an instant; wait that out, but never another
  // instance that keeps the lock.
  for (int attempt = 0;; ++attempt) {
    // The lock stays with the descriptor that is moved into the returned object.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return ApplicationLock(std::move(fd));
    // Up to 51 tries, 2 ms apart, so about 100 ms of waiting. Any error other than EWOULDBLOCK
    // fails at once.
    if (errno != EWOULDBLOCK || attempt == 50) return std::unexpected(errno);
    ::usleep(2000);
  }
}

std::optional<std::vector<std::string>> desktopEntryExecArguments(std::string_view text) {
  bool inMainGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is consumed whole, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the exact header enables matching, and any later group switches it off again.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    // The first Exec key in the main group decides the result. Both branches below return, so
    // later Exec lines are never read.
    if (key != "Exec") continue;
    std::string_view value = line.substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Escapes are undone before quoting is split.
    auto split = splitExec(unescapeDesktopValue(value));
    if (!split) return std::nullopt;
    std::vector<std::string> arguments;
    for (const auto& argument : *split) {
      if (auto expanded = expandFieldCodes(argument)) arguments.push_back(std::move(*expanded));
    }
    // The program must survive expansion: "Exec=%U" leaves an empty list and gives nullopt.
    if (arguments.empty() || arguments.front().empty()) return std::nullopt;
    return arguments;
  }
  return std::nullopt;
}

std::vector<std::string> findApplicationCommand() {
  // A non-empty variable wins. It is used as one program path and is not split into arguments.
  if (const char* executable = std::getenv(applicationExecutableVariable.data());
      executable != nullptr && executable[0] != '\0') {
    return {executable};
  }
  // The first directory whose file opens, reads and parses wins; any failure moves on to the next
  // directory.
  for (const auto& dir : dataDirectories()) {
    auto fd = openRegularFile(dir / "applications" / std::string(applicationDesktopFileName));
    if (!fd) continue;
    auto bytes = readAll(fd->get(), largestDesktopFile);
    if (!bytes) continue;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto arguments = desktopEntryExecArguments(text)) return std::move(*arguments);
  }
  return {};
}

std::expected<pid_t, int> spawnDetached(const std::vector<std::string>& arguments) {
  // An empty command is reported as ENOENT without trying to spawn.
  if (arguments.empty() || arguments.front().empty()) return std::unexpected(ENOENT);
  std::vector<char*> argv;
  // The pointers refer into `arguments`, which must outlive the spawn call.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Descriptors 0, 1 and 2 are reopened on /dev/null: standard input read-only, the two outputs
  // write-only.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The child starts a new session, away from this process's controlling terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // A name without "/" goes through posix_spawnp and the PATH search; "./app" or "/usr/bin/app" is
  // used as given.
  const bool searchPath = arguments.front().find('/') == std::string::npos;
  const int result = searchPath
      ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
      : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number instead of setting errno.
  if (result != 0) return std::unexpected(result);
  return pid;
}

// onExit runs on the detached thread. If waitpid fails for a reason other than EINTR, onExit is
// never called.
void watchProcessExit(pid_t pid, std::function<void(int waitStatus)> onExit) {
  std::thread([pid, onExit = std::move(onExit)] {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done == pid && onExit) onExit(status);
  }).detach();
}

}  // namespace netloom::platform
