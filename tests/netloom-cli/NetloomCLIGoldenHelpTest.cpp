// Every help text matches its golden file (tests/netloom-cli/regenerate-golden-help writes them).

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "netloom-cli/Transport/NetloomCLI.hpp"

namespace fs = std::filesystem;

namespace {

// Each golden file's stem is split on '_' into a command path, except "netloom-cli", which means
// the top-level help; the --help output must equal the file byte for byte and nothing may go to
// err.
TEST(NetloomCLIGoldenHelpTest, HelpTextsMatchTheirGoldenFiles) {
  const fs::path golden = fs::path(NETLOOM_SOURCE_DIR) / "tests" / "netloom-cli" / "golden";
  std::size_t compared = 0;
  for (const auto& entry : fs::directory_iterator(golden)) {
    const std::string stem = entry.path().stem();
    std::vector<std::string> arguments;
    if (stem != "netloom-cli") {
      std::stringstream words(stem);
      for (std::string word; std::getline(words, word, '_');) arguments.push_back(word);
    }
    arguments.push_back("--help");
    std::ostringstream out, err;
    EXPECT_EQ(netloom::cli::runNetloomCLI(arguments, out, err), 0) << stem;
    std::ifstream in(entry.path());
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out.str(), expected) << stem << ": run tests/netloom-cli/regenerate-golden-help and review the diff";
    EXPECT_TRUE(err.str().empty());
    ++compared;
  }
  // At least 11 files must be compared, so an empty or wrong golden directory cannot pass.
  EXPECT_GE(compared, 11u);
}

}  // namespace
