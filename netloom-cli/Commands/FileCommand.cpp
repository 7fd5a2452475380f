/*
 * Registers the file group. Import sends capture files to the application, export writes selected
 * packets in a chosen format, and export-session writes the session. Validate checks counts,
 * extensions and option conflicts on the paths as typed; run then makes each path absolute with
 * absolutePath and fails if the current directory cannot be read. Export reuses the shared packet
 * query options for its selectors and paging, and all three commands use the same long timeout.
 */
#include <algorithm>
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/AsciiText.hpp"
#include "netloom-cli/Commands/NetloomCLICommandGroups.hpp"
#include "netloom-cli/Commands/NetloomCLIPacketQueryOptions.hpp"
#include "netloom-cli/Transport/NetloomCLICommandLine.hpp"
#include "netloom-cli/Transport/NetloomCLIRequestCommand.hpp"

namespace netloom::cli {

namespace {

constexpr std::int64_t fileTimeout = 300;
constexpr std::size_t largestImportCount = 100;

// Resolved against the current directory without touching the file system: "." segments and
// empty segments are dropped, ".." removes the segment before it and stays at the root. A
// relative path without a readable current directory is refused: rooting it at "/" would send
// the application a file the user never named.
std::expected<std::string, NetloomCLIValidationError> absolutePath(std::string_view path) {
  std::string joined;
  if (!path.starts_with('/')) {
    std::error_code error;
    joined = std::filesystem::current_path(error).string();
    if (error || joined.empty()) {
      return validationFailure("The relative path " + std::string(path) +
                               " cannot be resolved because the current directory cannot be read.");
    }
    joined += '/';
  }
  joined += path;

  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  // Example: with current directory /home/u and path ../a/./b, joined is /home/u/../a/./b. The
  // segments go home, u, then .. drops u and . is skipped, leaving /home/a/b. Symbolic links are
  // not followed, so .. is purely textual.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    // The last segment has no slash after it, so rest becomes empty and the loop ends.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A .. at the root is dropped, so /.. resolves to /.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  // Input made only of slashes, dots or .. segments resolves to the root.
  if (segments.empty()) return "/";
  std::string result;
  for (const auto segment : segments) {
    result += '/';
    result += segment;
  }
  return result;
}

// The text after the last dot of the last path component, lower-cased; empty without a dot.
std::string pathExtension(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are stripped above, except a lone "/", so "x/capture.PCAPNG/" yields
  // "pcapng"; a dot in a directory name is never reached.
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const auto dot = path.rfind('.');
  // A hidden file such as .pcap yields "pcap", and a name such as a.tar.pcap yields only "pcap".
  if (dot == std::string_view::npos) return {};
  return netloom::platform::asciiLowercased(path.substr(dot + 1));
}

struct FileImportCommand : NetloomCLIRequestCommand {
  std::vector<std::string> paths;
  std::optional<bool> select;
  bool yes = false;

  void declareOptions(NetloomCLIOptions& options) override {
    options.requiredRepeatedPositional("paths", "Capture file paths.", paths);
    options.booleanOption("--select", "Select the imported tab. Defaults to true for new tabs and false for replacement.",
                          select);
    options.flag("--yes", "Confirm replacing the explicitly targeted tab.", yes);
  }

  NetloomCLIValidation validate() const override {
    // With an explicit tab ID in the target, --yes is required first, before any path is checked.
    if (global.target.tabID && !yes) return validationFailure("Replacing a tab requires --yes.");
    if (paths.empty() || paths.size() > largestImportCount) {
      return validationFailure("file import requires between 1 and 100 paths.");
    }
    std::vector<std::string> extensions;
    for (const auto& path : paths) extensions.push_back(pathExtension(path));
    const auto accepted = [](const std::string& extension) {
      // The comparison uses the lower-cased extension, so CAP.PCAP passes; a name with no dot
      // yields an empty extension and fails.
      return extension == "pcap" || extension == "pcapng" || extension == "netloomsession";
    };
    if (!std::ranges::all_of(extensions, accepted)) {
      return validationFailure("file import accepts only pcap, pcapng, and netloomsession files.");
    }
    // This is checked only after every extension is known to be valid; one netloomsession path
    // alone is allowed, but it fails alongside any other path.
    if (paths.size() != 1 && std::ranges::find(extensions, "netloomsession") != extensions.end()) {
      return validationFailure("A netloomsession must be imported by itself.");
    }
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    NetloomCLIValue::Array absolutePaths;
    for (const auto& path : paths) {
      auto absolute = absolutePath(path);
      // Paths are resolved in run, not in validate, so a relative path with no readable current
      // directory stops the command before any request is sent.
      if (!absolute) return std::unexpected(std::move(absolute.error()));
      absolutePaths.push_back(NetloomCLIValue::string(std::move(*absolute)));
    }
    NetloomCLIParams params;
    params["paths"] = NetloomCLIValue::array(std::move(absolutePaths));
    // confirm is always sent, and it is false when --yes is absent.
    params["confirm"] = NetloomCLIValue::boolean(yes);
    // Without --select the key is left out rather than sent with a default.
    if (select) params["select"] = NetloomCLIValue::boolean(*select);
    return runRequest(streams, NetloomCLICommand::fileImport, std::move(params), fileTimeout, true);
  }
};

enum class FileExportFormat { pcap, pcapng };

constexpr std::array<std::pair<FileExportFormat, std::string_view>, 2> fileExportFormatNames{{
    {FileExportFormat::pcap, "pcap"},
    {FileExportFormat::pcapng, "pcapng"},
}};

struct FileExportCommand : NetloomCLIRequestCommand {
  std::string path;
  FileExportFormat format = FileExportFormat::pcap;
  bool all = false;
  bool overwrite = false;
  NetloomCLIPacketQueryOptions query;

  void declareOptions(NetloomCLIOptions& options) override {
    options.positional("path", "Destination path.", path);
    options.requiredEnumOption("--format", "", format, fileExportFormatNames);
    options.flag("--all", "Export the bounded scan when no selectors are supplied.", all);
    options.flag("--overwrite", "Replace an existing regular file.", overwrite);
    query.declare(options);
  }

  NetloomCLIValidation validate() const override {
    if (auto valid = query.validate(); !valid) return valid;
    // --all and packet selectors exclude each other, and one of them is required; options that
    // only page or bound the scan do not count as selectors.
    if (all && query.hasPacketSelectors()) {
      return validationFailure("file export accepts --all or packet selectors, but not both.");
    }
    if (!all && !query.hasPacketSelectors()) {
      return validationFailure("file export requires --all or at least one packet selector.");
    }
    return {};
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    // requestParams runs the query validation again and includes limit and offset, because paging
    // is true.
    auto params = query.requestParams(true);
    if (!params) return std::unexpected(params.error());
    auto absolute = absolutePath(path);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    (*params)["path"] = NetloomCLIValue::string(std::move(*absolute));
    (*params)["format"] = NetloomCLIValue::string(std::string(format == FileExportFormat::pcap ? "pcap" : "pcapng"));
    (*params)["all"] = NetloomCLIValue::boolean(all);
    (*params)["overwrite"] = NetloomCLIValue::boolean(overwrite);
    return runRequest(streams, NetloomCLICommand::fileExport, std::move(*params), fileTimeout, true);
  }
};

// Accepts any destination path without an extension check, since it has no validate override.
struct FileExportSessionCommand : NetloomCLIRequestCommand {
  std::string path;
  bool overwrite = false;

  void declareOptions(NetloomCLIOptions& options) override {
    options.positional("path", "Destination netloomsession path.", path);
    options.flag("--overwrite", "Replace an existing regular file.", overwrite);
  }

  NetloomCLICommandResult run(NetloomCLIStreams& streams) override {
    auto absolute = absolutePath(path);
    if (!absolute) return std::unexpected(std::move(absolute.error()));
    NetloomCLIParams params;
    params["path"] = NetloomCLIValue::string(std::move(*absolute));
    params["overwrite"] = NetloomCLIValue::boolean(overwrite);
    return runRequest(streams, NetloomCLICommand::fileExportSession, std::move(params), fileTimeout, true);
  }
};

}  // namespace

void addFileCommand(NetloomCLICommandTree& tree) {
  auto group = tree.addGroup("file", "Import and export capture files.");
  group.add<FileImportCommand>("import", "Import pcap, pcapng, or one netloomsession file.");
  group.add<FileExportCommand>("export", "Export selected packets to pcap or pcapng.");
  group.add<FileExportSessionCommand>("export-session", "Export the active Netloom session.");
}

}  // namespace netloom::cli
