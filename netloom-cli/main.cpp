/*
 * Hands the arguments after the program name to runNetloomCLI and exits with its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "netloom-cli/Transport/NetloomCLI.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return netloom::cli::runNetloomCLI(arguments, std::cout, std::cerr);
}
