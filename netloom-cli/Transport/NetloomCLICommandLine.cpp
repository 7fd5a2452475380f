/*
 * Wraps CLI11 in a command tree of groups and leaf commands. Each leaf's command declares its
 * target, global and own options through NetloomCLIOptions. Each option is registered with CLI11,
 * and a decoder closure is stored that later copies and checks the parsed text into the command's
 * fields. run checks the raw arguments, parses them, rejects leftover words, and then runs the
 * three decoder lists in order, each followed by its validate call. Only then does it run the
 * command. Any failure prints a message and the usage to err and returns 2.
 */
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"

#include <charconv>
#include <limits>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"
#include "netloom-cli/Transport/NetloomCLIText.hpp"

namespace netloom::cli {

namespace {

// Strips every leading dash: "--timeout" becomes "<timeout>" and "index" becomes "<index>".
std::string valueName(const std::string& name) {
  std::string_view bare = name;
  while (bare.starts_with('-')) bare.remove_prefix(1);
  return "<" + std::string(bare) + ">";
}

// How an option appears in messages: "--timeout <timeout>", or "<key>" for a positional.
std::string displayName(const CLI::Option& option) {
  const std::string name = option.get_name(false, true);
  // A positional has no long names, so only its value placeholder is shown.
  if (option.get_positional() && option.get_lnames().empty()) return valueName(name);
  return name + " " + option.get_type_name();
}

CLI::Option* addValueOption(CLI::App& app, const std::string& name, const std::string& help,
                            CLI::MultiOptionPolicy policy) {
  auto* option = app.add_option(name, help);
  // Each occurrence takes exactly one value. The policy decides whether repeats keep only the last
  // value or all of them.
  option->type_size(1)->expected(1)->multi_option_policy(policy)->type_name(valueName(name));
  return option;
}

std::string invalidValue(const CLI::Option& option, const std::string& text) {
  return fmt::format("The value '{}' is invalid for '{}'.", text, displayName(option));
}

std::string missingValue(const CLI::Option& option) {
  return fmt::format("Missing expected argument '{}'.", displayName(option));
}

// Decimal only: an optional sign and ASCII digits, no spaces, no base prefixes, no clamping.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  // At most one sign is removed, so "--5" fails the digit check below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A bare sign or empty text is rejected.
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    // from_chars would accept only digits here anyway; this loop keeps the rule explicit before
    // the call.
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Reports an error for magnitudes beyond the 64-bit unsigned range.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > largest) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative range is one larger. For "-9223372036854775808", magnitude is largest + 1 and
  // gives the minimum directly, because negating it as a signed value would overflow.
  if (magnitude > largest + 1) return std::nullopt;
  return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> assignInteger(const CLI::Option& option, std::optional<std::int64_t>& value) {
  // The last given value is the one decoded, matching the TakeLast policy of single options.
  const std::string& text = option.results().back();
  // Failure leaves value empty, and the error message is returned.
  value = parseDecimal(text);
  if (!value) return invalidValue(option, text);
  return std::nullopt;
}

// The parser takes "--name=" as a missing value; here it is an empty one.
std::vector<std::string> splitEmptyAssignments(const std::vector<std::string>& arguments) {
  std::vector<std::string> tokens;
  bool optionsEnded = false;
  for (const auto& argument : arguments) {
    if (argument == "--") optionsEnded = true;
    if (!optionsEnded && argument.size() > 3 && argument.starts_with("--") && argument.ends_with('=') &&
        argument.find('=') == argument.size() - 1) {
      tokens.push_back(argument.substr(0, argument.size() - 1));
      tokens.emplace_back();
    } else {
      tokens.push_back(argument);
    }
  }
  return tokens;
}

// The parser's own wording made into one sentence.
std::string describeParseError(const CLI::ParseError& error) {
  std::string text = error.what();
  if (const auto at = text.find(" was given a disallowed flag override"); at != std::string::npos) {
    // For "select was given a disallowed flag override", this gives "'--select' does not take a
    // value.".
    return fmt::format("'--{}' does not take a value.", text.substr(0, at));
  }
  if (const auto colon = text.find(": "); colon != std::string::npos && text.ends_with(" missing")) {
    const auto type = text.rfind(" required ");
    // The type is the text between " required " (10 characters) and the final " missing" (8
    // characters). "--name: 1 required TEXT missing" gives "Missing value for '--name TEXT'.".
    const std::string shown = type == std::string::npos ? "" : text.substr(type + 10, text.size() - type - 18);
    return fmt::format("Missing value for '{}{}'.", text.substr(0, colon), shown.empty() ? "" : " " + shown);
  }
  // Every message ends with a period, and one is added only when missing.
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// Follows the first selected subcommand at each level: root, then "tabs", then "move". It stops at
// the first level with no selection.
std::vector<const CLI::App*> selectedChain(const CLI::App& root) {
  std::vector<const CLI::App*> chain{&root};
  for (;;) {
    const auto selected = chain.back()->get_subcommands();
    if (selected.empty()) return chain;
    chain.push_back(selected.front());
  }
}

// Joins the chain with spaces, for example "netloom-cli tabs move", which usage and help hints
// then use.
std::string chainName(const std::vector<const CLI::App*>& chain) {
  std::string name;
  for (const auto* app : chain) {
    if (!name.empty()) name += ' ';
    name += app->get_name();
  }
  return name;
}

}  // namespace

struct NetloomCLICommandTree::Impl {
  // The app pointer belongs to the CLI11 tree. The three decoder lists are kept apart so that run
  // can validate each layer before decoding the next.
  struct Leaf {
    CLI::App* app = nullptr;
    std::unique_ptr<NetloomCLIRequestCommand> command;
    std::vector<NetloomCLIOptions::Decoder> targetDecoders;
    std::vector<NetloomCLIOptions::Decoder> globalDecoders;
    std::vector<NetloomCLIOptions::Decoder> ownDecoders;
  };

  CLI::App root;
  CLI::Formatter usageFormatter;
  // Flags of every leaf, gathered in one set; run rejects "name=value" for any of them before
  // parsing.
  std::set<std::string> flagNames;
  std::vector<std::unique_ptr<Leaf>> leaves;

  Impl(std::string name, std::string abstract) : root(std::move(abstract), std::move(name)) {}

  // Gives null for the root or a group, which run answers with help.
  Leaf* leafFor(const CLI::App* app) {
    for (auto& leaf : leaves) {
      if (leaf->app == app) return leaf.get();
    }
    return nullptr;
  }

  // Writes the message, the usage of the deepest selected command, and a help hint. It returns 2,
  // the status for every usage error.
  int fail(std::ostream& err, const std::string& message, const std::vector<const CLI::App*>& chain) {
    const std::string name = chainName(chain);
    err << "Error: " << message << '\n'
        << usageFormatter.make_usage(chain.back(), name)
        << "  See '" << name << " --help' for more information.\n";
    err.flush();
    return 2;
  }
};

void NetloomCLIOptions::option(std::string name, std::string help, std::optional<std::string>& value) {
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeLast);
  decoders_.push_back([option, &value]() -> std::optional<std::string> {
    // An absent option leaves value as it was.
    if (option->count() > 0) value = option->results().back();
    return std::nullopt;
  });
}

void NetloomCLIOptions::requiredOption(std::string name, std::string help, std::string& value) {
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeLast);
  decoders_.push_back([option, &value]() -> std::optional<std::string> {
    if (option->count() == 0) return missingValue(*option);
    value = option->results().back();
    return std::nullopt;
  });
}

void NetloomCLIOptions::integerOption(std::string name, std::string help, std::optional<std::int64_t>& value) {
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeLast);
  decoders_.push_back([option, &value]() -> std::optional<std::string> {
    if (option->count() == 0) return std::nullopt;
    return assignInteger(*option, value);
  });
}

// Only the exact words "true" and "false" are accepted; "TRUE" or "1" is invalid.
void NetloomCLIOptions::booleanOption(std::string name, std::string help, std::optional<bool>& value) {
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeLast);
  decoders_.push_back([option, &value]() -> std::optional<std::string> {
    if (option->count() == 0) return std::nullopt;
    const std::string& text = option->results().back();
    if (text != "true" && text != "false") return invalidValue(*option, text);
    value = text == "true";
    return std::nullopt;
  });
}

void NetloomCLIOptions::flag(std::string name, std::string help, bool& value) {
  // Recorded so that run can reject "--flag=..." before CLI11 sees it.
  flagNames_.insert(name);
  auto* option = app_.add_flag(name);
  option->description(help);
  // CLI11 then raises a parse error for a flag given a value. describeParseError turns that error
  // into a sentence.
  option->disable_flag_override();
  decoders_.push_back([option, &value]() -> std::optional<std::string> {
    // Always assigned, so the field is false when the flag is absent.
    value = option->count() > 0;
    return std::nullopt;
  });
}

void NetloomCLIOptions::repeatedOption(std::string name, std::string help, std::vector<std::string>& values) {
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeAll);
  decoders_.push_back([option, &values]() -> std::optional<std::string> {
    // An absent option gives an empty vector.
    values = option->results();
    return std::nullopt;
  });
}

void NetloomCLIOptions::positional(std::string name, std::string help, std::string& value) {
  // Same registration as a named option. A name without dashes makes CLI11 treat it as positional.
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeLast);
  decoders_.push_back([option, &value]() -> std::optional<std::string> {
    if (option->count() == 0) return missingValue(*option);
    value = option->results().back();
    return std::nullopt;
  });
}

void NetloomCLIOptions::optionalPositional(std::string name, std::string help, std::optional<std::string>& value) {
  // The name alone makes it positional; decoding is the same as an optional option.
  option(std::move(name), std::move(help), value);
}

void NetloomCLIOptions::repeatedPositional(std::string name, std::string help, std::vector<std::string>& values) {
  // A non-const help string would be taken as the option's target variable.
  auto* option = app_.add_option(name);
  option->description(help);
  // Extra arguments let the one positional take every remaining value, not just the first.
  option->type_size(1)->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args()->type_name(valueName(name));
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  decoders_.push_back([option, &values]() -> std::optional<std::string> {
    values = option->results();
    return std::nullopt;
  });
}

void NetloomCLIOptions::requiredRepeatedPositional(std::string name, std::string help,
                                                   std::vector<std::string>& values) {
  repeatedPositional(std::move(name), std::move(help), values);
  // The option just added by repeatedPositional is the last one, and its decoder is replaced with
  // one that also requires a value.
  auto* option = app_.get_options().back();
  decoders_.back() = [option, &values]() -> std::optional<std::string> {
    if (option->count() == 0) return missingValue(*option);
    values = option->results();
    return std::nullopt;
  };
}

void NetloomCLIOptions::integerPositional(std::string name, std::string help, std::int64_t& value) {
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeLast);
  decoders_.push_back([option, &value]() -> std::optional<std::string> {
    if (option->count() == 0) return missingValue(*option);
    std::optional<std::int64_t> parsed;
    auto failure = assignInteger(*option, parsed);
    // On an invalid value, the field keeps its earlier value and the message is returned.
    if (parsed) value = *parsed;
    return failure;
  });
}

void NetloomCLIOptions::repeatedIntegerOption(std::string name, std::string help, std::vector<std::int64_t>& values) {
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeAll);
  decoders_.push_back([option, &values]() -> std::optional<std::string> {
    // Cleared first. Decoding stops at the first invalid text, which leaves only the values before
    // it.
    values.clear();
    for (const auto& text : option->results()) {
      const auto parsed = parseDecimal(text);
      if (!parsed) return invalidValue(*option, text);
      values.push_back(*parsed);
    }
    return std::nullopt;
  });
}

namespace {

std::optional<std::uint32_t> parseUnsigned32(std::string_view text) {
  const auto parsed = parseDecimal(text);
  // Accepts 0 through 4294967295, and "-0" parses as 0.
  if (!parsed || *parsed < 0 || *parsed > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*parsed);
}

}  // namespace

void NetloomCLIOptions::unsigned32Option(std::string name, std::string help, std::optional<std::uint32_t>& value) {
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeLast);
  decoders_.push_back([option, &value]() -> std::optional<std::string> {
    if (option->count() == 0) return std::nullopt;
    const std::string& text = option->results().back();
    value = parseUnsigned32(text);
    return value ? std::nullopt : std::optional(invalidValue(*option, text));
  });
}

void NetloomCLIOptions::unsigned32Positional(std::string name, std::string help, std::uint32_t& value) {
  // Held by shared pointer because the inner decoder keeps a reference to it after this function
  // returns.
  auto given = std::make_shared<std::optional<std::uint32_t>>();
  unsigned32Option(name, std::move(help), *given);
  auto* option = app_.get_option(name);
  // Wraps the decoder that unsigned32Option just pushed. It adds the missing-value check and then
  // copies the parsed number into the plain field.
  decoders_.back() = [option, given, &value, decode = std::move(decoders_.back())]() -> std::optional<std::string> {
    if (option->count() == 0) return missingValue(*option);
    if (auto message = decode()) return message;
    value = **given;
    return std::nullopt;
  };
}

void NetloomCLIOptions::choiceOption(std::string name, std::string help, std::optional<std::string> shownDefault,
                                     bool required, std::function<bool(std::string_view)> assign) {
  if (shownDefault) help += " (default: " + *shownDefault + ")";
  auto* option = addValueOption(app_, name, help, CLI::MultiOptionPolicy::TakeLast);
  decoders_.push_back([option, required, assign = std::move(assign)]() -> std::optional<std::string> {
    // An absent, optional choice leaves the target to whatever assign last set, since assign is
    // never called.
    if (option->count() == 0) return required ? std::optional(missingValue(*option)) : std::nullopt;
    const std::string& text = option->results().back();
    // assign both checks the text and stores the value; false means the text is not one of the
    // choices.
    if (!assign(text)) return invalidValue(*option, text);
    return std::nullopt;
  });
}

NetloomCLICommandTree::NetloomCLICommandTree(std::string name, std::string abstract, std::string version)
    : impl_(std::make_unique<Impl>(std::move(name), std::move(abstract))) {
  auto& root = impl_->root;
  root.set_help_flag("-h,--help", "Show help information.");
  // CLI11 raises CallForVersion for this flag, and run prints the version text and returns 0.
  root.set_version_flag("--version", version, "Show the version.");
  // Unknown words are collected and reported as one sentence after parsing.
  root.allow_extras();
  // One command per run: a later word that names another group or command is an extra argument,
  // never a second command whose own words would be dropped.
  root.require_subcommand(0, 1);
  // Wide enough that the longest target option keeps its help on the same line.
  root.get_formatter()->column_width(34);
}

NetloomCLICommandTree::~NetloomCLICommandTree() = default;

NetloomCLICommandTree::Group NetloomCLICommandTree::addGroup(std::string name, std::string abstract) {
  auto* app = impl_->root.add_subcommand(std::move(name), std::move(abstract));
  // A group name given alone selects no leaf, and run then prints help.
  app->require_subcommand(0, 1);
  return Group(*this, *app);
}

void NetloomCLICommandTree::Group::addLeaf(std::string name, std::string abstract,
                                           std::unique_ptr<NetloomCLIRequestCommand> command) {
  auto leaf = std::make_unique<Impl::Leaf>();
  leaf->app = app_.add_subcommand(std::move(name), std::move(abstract));
  leaf->command = std::move(command);
  auto& flags = tree_.impl_->flagNames;
  // All three option sets share one flag-name set but fill separate decoder lists on the same leaf
  // app.
  NetloomCLIOptions target(*leaf->app, leaf->targetDecoders, flags);
  leaf->command->global.target.declare(target);
  NetloomCLIOptions global(*leaf->app, leaf->globalDecoders, flags);
  leaf->command->global.declare(global);
  NetloomCLIOptions own(*leaf->app, leaf->ownDecoders, flags);
  leaf->command->declareOptions(own);
  tree_.impl_->leaves.push_back(std::move(leaf));
}

int NetloomCLICommandTree::run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  auto& root = impl_->root;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!isValidUTF8(arguments[i])) {
      // Positions are counted from 1, and the message uses only the root chain because nothing has
      // been parsed.
      return impl_->fail(err, fmt::format("Argument {} is not valid UTF-8.", i + 1), {&root});
    }
  }
  // The parser accepts "--flag=true"; a flag takes no value at all.
  for (const auto& argument : arguments) {
    // Words after "--" are values, even when they look like "--select=x".
    if (argument == "--") break;
    const auto equals = argument.find('=');
    if (equals != std::string::npos && impl_->flagNames.contains(argument.substr(0, equals))) {
      // For "--select=yes", this reports "'--select' does not take a value.".
      return impl_->fail(err, fmt::format("'{}' does not take a value.", argument.substr(0, equals)), {&root});
    }
  }
  auto tokens = splitEmptyAssignments(arguments);
  // CLI11's vector overload of parse takes the arguments in reverse order.
  std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << root.help();
    out.flush();
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << '\n';
    out.flush();
    return 0;
  } catch (const CLI::ParseError& error) {
    // The chain reflects whatever CLI11 selected before the error, so the usage shown is as
    // specific as the parse got.
    return impl_->fail(err, describeParseError(error), selectedChain(root));
  }

  const auto chain = selectedChain(root);
  // The parser keeps a "--" that ended the options among the leftovers; it is no argument.
  auto extra = root.remaining(true);
  std::erase(extra, "--");
  if (!extra.empty()) {
    return impl_->fail(err, fmt::format("Unexpected argument '{}'.", extra.front()), chain);
  }
  // The deepest selected app is a leaf only when a full command was named.
  Impl::Leaf* leaf = impl_->leafFor(chain.back());
  if (leaf == nullptr) {
    out << root.help();
    out.flush();
    return 0;
  }

  auto& command = *leaf->command;
  const auto decode = [&](const std::vector<NetloomCLIOptions::Decoder>& decoders) -> std::optional<std::string> {
    for (const auto& decoder : decoders) {
      if (auto message = decoder()) return message;
    }
    return std::nullopt;
  };
  // Target options, then the global ones, then the command's own, each decoded then checked.
  if (auto message = decode(leaf->targetDecoders)) return impl_->fail(err, *message, chain);
  if (auto valid = command.global.target.validate(); !valid) return impl_->fail(err, valid.error().message, chain);
  if (auto message = decode(leaf->globalDecoders)) return impl_->fail(err, *message, chain);
  if (auto valid = command.global.validate(); !valid) return impl_->fail(err, valid.error().message, chain);
  if (auto message = decode(leaf->ownDecoders)) return impl_->fail(err, *message, chain);
  if (auto valid = command.validate(); !valid) return impl_->fail(err, valid.error().message, chain);

  NetloomCLIStreams streams{out, err};
  const auto result = command.run(streams);
  out.flush();
  err.flush();
  if (result) return 0;
  // A command can ask for a particular exit status without an error message.
  if (const auto* exit = std::get_if<NetloomCLIExitRequest>(&result.error())) return exit->status;
  // Any other failure is a validation error, reported like a usage error with status 2.
  return impl_->fail(err, std::get<NetloomCLIValidationError>(result.error()).message, chain);
}

}  // namespace netloom::cli
