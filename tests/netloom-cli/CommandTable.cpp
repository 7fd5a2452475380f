/*
 * Runs a table of CLI invocations against one CliTestEnvironment started once, and tells a failing
 * row from a sending row by its empty command. A failing row must exit 2 with its message first on
 * stderr, print nothing to stdout, journal no request and leave no waiting request file. A sending
 * row must exit 0 and add exactly one journalled request with the expected command and params.
 */
#include "tests/netloom-cli/CommandTable.hpp"

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/cli/Harness/CliTestEnvironment.hpp"

namespace netloom::standin {

namespace {

// Reads a %Y-%m-%dT%H:%M:%SZ timestamp as UTC through timegm, so the local time zone cannot shift
// the result.
std::time_t utcSeconds(const std::string& text) {
  std::tm parts{};
  std::istringstream in(text);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
  return ::timegm(&parts);
}

std::string shown(const std::vector<std::string>& arguments) {
  std::string line = "netloom-cli";
  // Brackets each argument so that empty arguments and arguments with spaces stay visible in
  // failure traces.
  for (const auto& argument : arguments) line += " [" + argument + "]";
  return line;
}

}  // namespace

void runCommandTable(const std::vector<CommandRow>& rows) {
  CliTestEnvironment env;
  ASSERT_TRUE(env.startStandin());
  for (const auto& row : rows) {
    SCOPED_TRACE(shown(row.arguments));
    const auto before = env.journal("request").size();
    const auto result = env.runCLI(row.arguments);
    const auto requests = env.journal("request");
    if (row.command.empty()) {
      EXPECT_EQ(result.status, 2);
      EXPECT_TRUE(result.err.starts_with(row.error + "\n")) << result.err;
      EXPECT_TRUE(result.out.empty()) << result.out;
      EXPECT_EQ(requests.size(), before) << "nothing may be sent";
      const auto waiting = env.storeRoot() / "Requests";
      EXPECT_TRUE(!std::filesystem::exists(waiting) || std::filesystem::is_empty(waiting));
      continue;
    }
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back()["request"];
    EXPECT_EQ(request["command"], row.command);
    EXPECT_EQ(request["params"], row.params);
    if (row.timeout) {
      // The lifetime is expires_at minus created_at in whole seconds, checked only for rows that
      // give a timeout.
      EXPECT_EQ(utcSeconds(request["expires_at"]) - utcSeconds(request["created_at"]), *row.timeout);
    }
  }
}

}  // namespace netloom::standin
