/*
 * Appends each journal entry as one JSON line to the file set by setPath, and does nothing while
 * no path is set.
 */
#include "tests/support/cli/StandinContext.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "Platform/UniqueFd.hpp"

namespace netloom::standin {

void StandinJournal::record(const nlohmann::json& entry) {
  if (!path_) return;
  // The replace handler writes invalid UTF-8 as replacement characters instead of throwing.
  const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  netloom::platform::UniqueFd fd(::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  [[maybe_unused]] const auto written = ::write(fd.get(), line.data(), line.size());
}

}  // namespace netloom::standin
