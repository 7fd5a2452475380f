#pragma once

// Runs a program with piped standard streams, for tests of whole processes.

#include <chrono>
#include <map>
#include <optional>
#include <string>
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
};

ProcessResult runProcess(const std::string& program, const std::string& input,
                         const ProcessOptions& options = {});

// Each line of `text` parsed as JSON.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace netloom::mcp::testing
