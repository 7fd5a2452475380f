#pragma once

// The root command "netloom-cli" and the program entry.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace netloom::cli {

inline constexpr std::string_view netloomCLIName = "netloom-cli";
inline constexpr std::string_view netloomCLIAbstract = "Control Netloom from the command line.";

// bundleShortVersion + " (" + bundleVersion + ")".
std::string netloomCLIVersion();

// Parses `arguments` (without the program name), runs the command and returns the exit status.
int runNetloomCLI(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace netloom::cli
