#pragma once

// Runs netloom-cli and the stand-in as real processes, each test case in directories of its
// own: HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and an empty XDG_DATA_DIRS under one temporary
// directory that is removed afterwards, together with any stand-in still running there.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace netloom::standin {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration elapsed{};
};

class CliTestEnvironment {
 public:
  CliTestEnvironment();
  ~CliTestEnvironment();
  CliTestEnvironment(const CliTestEnvironment&) = delete;
  CliTestEnvironment& operator=(const CliTestEnvironment&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path dataHome() const { return root_ / "data"; }
  std::filesystem::path runtimeBase() const { return root_ / "run"; }
  std::filesystem::path storeRoot() const { return dataHome() / "Netloom" / "CLI"; }
  std::filesystem::path journalPath() const { return root_ / "journal.jsonl"; }

  // Extra variables for every process started from here; an empty value removes one.
  void setVariable(const std::string& name, const std::string& value) { extra_[name] = value; }
  // Writes the stand-in's script and points NETLOOM_STANDIN_SCRIPT at it.
  void setScript(const nlohmann::json& script);

  // Runs netloom-cli to its end (killed after `limit`).
  ProcessResult runCLI(const std::vector<std::string>& arguments,
                       std::chrono::seconds limit = std::chrono::seconds(60)) const;

  // Starts the stand-in as the running application and waits until it reports ready.
  bool startStandin();
  // Stops it (SIGTERM) and waits for its end; returns its exit status.
  int stopStandin();

  // The journal's entries, optionally only those with this "event".
  std::vector<nlohmann::json> journal(const std::string& event = {}) const;

  std::vector<std::string> environment() const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> extra_;
  pid_t standin_ = -1;
};

// Runs `program` with `arguments` and `environment` (NAME=value), collecting both streams.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, std::chrono::seconds limit);

}  // namespace netloom::standin
