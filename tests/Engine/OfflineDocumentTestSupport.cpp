#include "tests/Engine/OfflineDocumentTestSupport.hpp"

#include <stdlib.h>

#include <filesystem>

namespace netloom::test {

const std::string& engineDataHome() {
  static const std::string home = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "netloom-engine-XXXXXX").string();
    std::string directory(mkdtemp(pattern.data()));
    setenv("XDG_DATA_HOME", directory.c_str(), 1);
    return directory;
  }();
  return home;
}

namespace {
// Before main: the framework reads XDG_DATA_HOME when it first needs its settings.
const bool dataHomeSet = !engineDataHome().empty();
}  // namespace

}  // namespace netloom::test
