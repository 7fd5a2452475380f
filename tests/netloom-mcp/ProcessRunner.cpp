/*
 * Starts a program with posix_spawn, connecting its standard input, output and error to pipes (or
 * input to a file, or output closed) and merging extra variables into the inherited environment.
 * Two reader threads drain stdout and stderr into buffers guarded by one mutex, and signal a
 * condition variable after each chunk and when stdout ends. readLine takes whole lines from the
 * stdout buffer. finish closes the input, joins both readers, reaps the child and hands over
 * whatever remains. Callers write input, may read lines, then finish; the destructor calls finish
 * if they did not.
 */
#include "tests/netloom-mcp/ProcessRunner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

extern char** environ;

namespace netloom::mcp::testing {

RunningProcess::RunningProcess(const std::string& program, const ProcessOptions& options) {
  // A child that stops reading early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below give the child
  // copies on 0, 1 and 2, and dup2 leaves those without close-on-exec.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  // A map lets options override inherited entries by name, and entries without '=' are dropped.
  // For example, inherited PATH=/bin with options {"PATH": "/x"} yields PATH=/x, and the result
  // comes out sorted by name.
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : options.environment) environment[key] = value;
  std::vector<std::string> entries;
  for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  // envp points into the buffers of entries, so entries must stay alive and unresized until
  // posix_spawn has run.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened in the child as descriptor 0, and the input pipe's read end goes unused.
  if (options.stdinPath) {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  // With stdout closed, no descriptor in the child refers to the out pipe, so the stdout reader
  // sees end-of-file once the parent's copy is closed.
  if (options.closeStdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  // posix_spawn returns an error number rather than setting errno, which is why strerror takes
  // spawned.
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  // After spawning, the parent closes its copies of the child's ends, so each reader gets
  // end-of-file once the child's own copies close.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("spawn failed: " + std::string(std::strerror(spawned)));
  }
  // Set before any input is written, so the child cannot have grown yet.
  if (options.addressSpaceLimit) {
    const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
    ::prlimit(pid_, RLIMIT_AS, &limit, nullptr);
  }
  input_ = in[1];
  // With a stdin file the pipe's write end has no use, so it is closed at once; after this, write
  // returns false for any non-empty text.
  if (options.stdinPath) closeInput();
  // The lock is taken only after read returns, so a blocked read never holds the mutex. Error and
  // end-of-file both end the loop, and only stdout's end is recorded, because readLine waits on
  // stdout alone.
  auto reader = [this](int fd, std::string& into, bool isOut) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        if (isOut) outEnded_ = true;
        changed_.notify_all();
        break;
      }
      into.append(chunk, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
  };
  outReader_ = std::thread(reader, out[0], std::ref(out_), true);
  errReader_ = std::thread(reader, err[0], std::ref(err_), false);
}

RunningProcess::~RunningProcess() {
  // finish joins both reader threads; destroying a joinable std::thread would call std::terminate.
  if (!finished_) (void)finish();
}

long RunningProcess::peakResidentKiB() const {
  // A line looks like "VmHWM:   1234 kB": the key is one token and the value is in KiB. If the
  // file cannot be opened or has no such line, the loop never matches and -1 is returned.
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (status >> key) {
    long value = 0;
    if (key == "VmHWM:" && status >> value) return value;
    // Skips the rest of each line that is not VmHWM, so the next token read is a key.
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return -1;
}

bool RunningProcess::write(std::string_view text) {
  std::size_t done = 0;
  // write may accept only part of the text, so the loop continues from done. Because SIGPIPE is
  // ignored, a child that stopped reading gives n < 0 (EPIPE) and false instead of a signal.
  while (input_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  // Empty text returns true even when the input is closed.
  return done == text.size();
}

std::optional<std::string> RunningProcess::readLine() {
  std::unique_lock lock(mutex_);
  // For example, with out_ "a\nb" this returns "a" and leaves "b". Once stdout has ended, the last
  // text without a newline stays in out_ for finish.
  changed_.wait(lock, [this] { return outEnded_ || out_.find('\n') != std::string::npos; });
  const auto newline = out_.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  std::string line = out_.substr(0, newline);
  out_.erase(0, newline + 1);
  return line;
}

void RunningProcess::closeInput() {
  // Safe to call twice: -1 marks the input as closed.
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

ProcessResult RunningProcess::finish() {
  // Set first, so the destructor does not run finish a second time.
  finished_ = true;
  // Closing the input lets a child that reads to end-of-file exit. Its output pipes then close and
  // the readers can be joined.
  closeInput();
  outReader_.join();
  errReader_.join();
  ProcessResult result;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::lock_guard lock(mutex_);
  result.out = std::move(out_);
  result.err = std::move(err_);
  return result;
}

ProcessResult runProcess(const std::string& program, const std::string& input,
                         const ProcessOptions& options) {
  RunningProcess process(program, options);
  // With stdinPath set, the input is already closed, so the text is not written.
  if (!options.stdinPath) process.write(input);
  return process.finish();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A trailing newline adds no empty last line, but empty lines in between are kept. For example,
  // "a\n\nb\n" gives {"a", "", "b"}, and "" gives {}.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace netloom::mcp::testing
