#pragma once

// What every part of the stand-in shares: its directories, the per-test script and the journal.
//
// Environment: NETLOOM_STANDIN_SCRIPT names a JSON script, NETLOOM_STANDIN_JOURNAL the JSON
// Lines journal; HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR place the store and R as for the
// programs under test.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace netloom::standin {

class StandinJournal {
 public:
  void setPath(std::filesystem::path path) { path_ = std::move(path); }
  // Appends one line; each line is written whole with O_APPEND.
  void record(const nlohmann::json& entry);

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

struct StandinContext {
  std::filesystem::path runtimeDir;
  std::filesystem::path applicationSupport;
  nlohmann::json script = nlohmann::json::object();
  StandinJournal journal;
  bool launchedByCLI = false;
};

}  // namespace netloom::standin
