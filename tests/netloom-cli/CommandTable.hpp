#pragma once

// Table-driven process tests of command groups: each row is one netloom-cli invocation against
// the stand-in, and either the request it must send or the one error it must stop with.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace netloom::standin {

struct CommandRow {
  std::vector<std::string> arguments;
  std::string command;               // the dotted request command; empty when the row must fail
  nlohmann::json params;             // the exact params journalled by the stand-in
  std::optional<long> timeout;       // the request's lifetime in seconds, when the row checks it
  std::string error;                 // "Error: ..." for a failing row
};

inline CommandRow sends(std::vector<std::string> arguments, std::string command, nlohmann::json params,
                        std::optional<long> timeout = std::nullopt) {
  return {std::move(arguments), std::move(command), std::move(params), timeout, {}};
}

inline CommandRow fails(std::vector<std::string> arguments, std::string message) {
  return {std::move(arguments), {}, nullptr, std::nullopt, "Error: " + std::move(message)};
}

// Runs every row with one running stand-in, reporting each failing row with its arguments.
void runCommandTable(const std::vector<CommandRow>& rows);

}  // namespace netloom::standin
