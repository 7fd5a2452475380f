// Every request command name is reachable: walking the command tree through its help texts
// finds exactly the 44 dotted names, each as "<group> <leaf>".

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netloom-cli/Transport/NetloomCLI.hpp"
#include "netloom-cli/Transport/NetloomCLICommand.hpp"

namespace {

// Names listed under "Subcommands:" in the help of the command at `path`.
std::vector<std::string> subcommandsOf(std::vector<std::string> path) {
  path.push_back("--help");
  std::ostringstream out, err;
  EXPECT_EQ(netloom::cli::runNetloomCLI(path, out, err), 0);
  std::vector<std::string> names;
  std::istringstream lines(out.str());
  bool inList = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Subcommands:") {
      inList = true;
    } else if (inList && line.starts_with("  ")) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      names.push_back(name);
    } else if (inList && !line.empty()) {
      inList = false;
    }
  }
  return names;
}

TEST(NetloomCLICommandTreeTest, EveryRequestCommandIsReachable) {
  std::set<std::string> reached;
  for (const auto& group : subcommandsOf({})) {
    const auto leaves = subcommandsOf({group});
    EXPECT_FALSE(leaves.empty()) << group;
    for (auto leaf : leaves) {
      EXPECT_TRUE(subcommandsOf({group, leaf}).empty()) << group << " " << leaf;
      std::replace(leaf.begin(), leaf.end(), '-', '_');
      EXPECT_TRUE(reached.insert(group + "." + leaf).second) << group << " " << leaf;
    }
  }
  std::set<std::string> expected;
  for (const auto& [command, name] : netloom::cli::netloomCLICommandNames) {
    expected.insert(std::string(name));
  }
  EXPECT_EQ(reached, expected);
}

}  // namespace
