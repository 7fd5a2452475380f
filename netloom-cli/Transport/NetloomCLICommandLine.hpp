#pragma once

// Our thin layer over the argument parser. Commands declare their options here with typed
// targets; the layer owns the rules that every command shares: long names only, one value per
// occurrence (the last one wins for a single option), integers in decimal only, booleans "true"
// or "false", enumerations exact and unlisted in help, and every failure as one "Error: "
// sentence with exit status 2. A bare root or group prints its help and exits 0.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace netloom::cli {

class NetloomCLIRequestCommand;

// Declares the options of one command. Targets are members of the command object, which the
// tree keeps alive; they are filled after parsing, before validation.
class NetloomCLIOptions {
 public:
  using Decoder = std::function<std::optional<std::string>()>;  // an error message, or none

  void option(std::string name, std::string help, std::optional<std::string>& value);
  void requiredOption(std::string name, std::string help, std::string& value);
  void integerOption(std::string name, std::string help, std::optional<std::int64_t>& value);
  void booleanOption(std::string name, std::string help, std::optional<bool>& value);
  void flag(std::string name, std::string help, bool& value);
  // One value per occurrence, in order.
  void repeatedOption(std::string name, std::string help, std::vector<std::string>& values);
  void positional(std::string name, std::string help, std::string& value);
  void optionalPositional(std::string name, std::string help, std::optional<std::string>& value);
  void repeatedPositional(std::string name, std::string help, std::vector<std::string>& values);
  // At least one value, else the parser's missing-argument message.
  void requiredRepeatedPositional(std::string name, std::string help, std::vector<std::string>& values);
  void integerPositional(std::string name, std::string help, std::int64_t& value);
  // Integers read by the same decimal rule; a value outside the type's range is refused as invalid.
  void repeatedIntegerOption(std::string name, std::string help, std::vector<std::int64_t>& values);
  void unsigned32Option(std::string name, std::string help, std::optional<std::uint32_t>& value);
  void unsigned32Positional(std::string name, std::string help, std::uint32_t& value);

  // Exact, case-sensitive names; `shownDefault` appears in help as "(default: ...)".
  template <class E, std::size_t N>
  void enumOption(std::string name, std::string help, E& value,
                  const std::array<std::pair<E, std::string_view>, N>& names,
                  std::optional<std::string> shownDefault = std::nullopt) {
    choiceOption(std::move(name), std::move(help), std::move(shownDefault), false,
                 [&value, &names](std::string_view text) { return assignChoice(value, names, text); });
  }
  template <class E, std::size_t N>
  void optionalEnumOption(std::string name, std::string help, std::optional<E>& value,
                          const std::array<std::pair<E, std::string_view>, N>& names) {
    choiceOption(std::move(name), std::move(help), std::nullopt, false, [&value, &names](std::string_view text) {
      E chosen{};
      if (!assignChoice(chosen, names, text)) return false;
      value = chosen;
      return true;
    });
  }
  template <class E, std::size_t N>
  void requiredEnumOption(std::string name, std::string help, E& value,
                          const std::array<std::pair<E, std::string_view>, N>& names) {
    choiceOption(std::move(name), std::move(help), std::nullopt, true,
                 [&value, &names](std::string_view text) { return assignChoice(value, names, text); });
  }

 private:
  friend class NetloomCLICommandTree;
  NetloomCLIOptions(CLI::App& app, std::vector<Decoder>& decoders, std::set<std::string>& flagNames)
      : app_(app), decoders_(decoders), flagNames_(flagNames) {}

  template <class E, std::size_t N>
  static bool assignChoice(E& value, const std::array<std::pair<E, std::string_view>, N>& names,
                           std::string_view text) {
    for (const auto& [candidate, spelling] : names) {
      if (spelling == text) {
        value = candidate;
        return true;
      }
    }
    return false;
  }
  void choiceOption(std::string name, std::string help, std::optional<std::string> shownDefault, bool required,
                    std::function<bool(std::string_view)> assign);

  CLI::App& app_;
  std::vector<Decoder>& decoders_;
  std::set<std::string>& flagNames_;
};

// The root command with its groups and leaf commands.
class NetloomCLICommandTree {
 public:
  NetloomCLICommandTree(std::string name, std::string abstract, std::string version);
  ~NetloomCLICommandTree();
  NetloomCLICommandTree(const NetloomCLICommandTree&) = delete;
  NetloomCLICommandTree& operator=(const NetloomCLICommandTree&) = delete;

  class Group {
   public:
    template <class Leaf>
    void add(std::string name, std::string abstract) {
      addLeaf(std::move(name), std::move(abstract), std::make_unique<Leaf>());
    }
    void addLeaf(std::string name, std::string abstract, std::unique_ptr<NetloomCLIRequestCommand> leaf);

   private:
    friend class NetloomCLICommandTree;
    Group(NetloomCLICommandTree& tree, CLI::App& app) : tree_(tree), app_(app) {}
    NetloomCLICommandTree& tree_;
    CLI::App& app_;
  };

  Group addGroup(std::string name, std::string abstract);

  // Parses `arguments` (without the program name), runs the chosen command and returns the
  // exit status. A tree runs once.
  int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace netloom::cli
