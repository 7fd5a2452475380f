#pragma once

// Runs a program with piped standard streams, for tests of whole processes.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace netloom::mcp::testing {

struct ProcessResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> environment;  // added to or replacing the inherited one
  // Standard input read from this file instead of the input text (the text is then unused).
  std::optional<std::string> stdinPath;
  // Start the program with standard output closed.
  bool closeStdout = false;
  // A cap on the child's address space, so that a runaway child fails instead of eating the
  // machine's memory.
  std::optional<std::uint64_t> addressSpaceLimit;
};

// A started program: write to its input, read its output line by line, then finish.
class RunningProcess {
 public:
  RunningProcess(const std::string& program, const ProcessOptions& options = {});
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The peak resident set so far (VmHWM), or -1 once the program has ended. Read from /proc
  // rather than from the reaped child's rusage, which also counts the memory of this process,
  // whose address space the child shared until it started the program.
  long peakResidentKiB() const;
  // False when the child no longer reads.
  bool write(std::string_view text);
  // Blocks for the next whole line of standard output; none once it has ended.
  std::optional<std::string> readLine();
  void closeInput();
  // Closes the input, waits for the exit and returns what was not read with readLine.
  ProcessResult finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  bool outEnded_ = false;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
  bool finished_ = false;
};

ProcessResult runProcess(const std::string& program, const std::string& input,
                         const ProcessOptions& options = {});

// Each line of `text` parsed as JSON.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace netloom::mcp::testing
