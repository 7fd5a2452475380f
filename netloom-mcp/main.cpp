/*
 * Runs the server and exits the process with its returned status.
 */
#include <cstdlib>

#include "netloom-mcp/NetloomMCPStartup.hpp"

int main() { std::exit(netloom::mcp::runServerMain()); }
