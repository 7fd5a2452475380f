// The stand-in application's MCP bridge as a process, for tests that run the real
// netloom-mcp binary: netloom-mcp-standin --handshake FILE [--journal FILE] [--script FILE].
// Prints "ready <port>" once the handshake is published and serves until standard input ends
// or a termination signal arrives; the handshake file is removed on the way out.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/mcp/McpBridgeStandIn.hpp"

int main(int argc, char** argv) {
  std::string handshake;
  std::string journal;
  std::string script;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--handshake") handshake = argv[i + 1];
    else if (option == "--journal") journal = argv[i + 1];
    else if (option == "--script") script = argv[i + 1];
  }
  if (handshake.empty()) {
    std::fprintf(stderr, "usage: netloom-mcp-standin --handshake FILE [--journal FILE] [--script FILE]\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    netloom::standin::McpBridgeStandIn standIn(handshake);
    if (!journal.empty()) standIn.journalTo(journal);
    if (!script.empty()) {
      const auto rules = nlohmann::json::parse(std::ifstream(script));
      if (rules.contains("default")) {
        standIn.script("", netloom::standin::ScriptedAnswer::fromJSON(rules["default"]));
      }
      const auto commands = rules.value("commands", nlohmann::json::object());
      for (const auto& [command, answer] : commands.items()) {
        standIn.script(command, netloom::standin::ScriptedAnswer::fromJSON(answer));
      }
    }
    standIn.publishHandshake();
    std::printf("ready %d\n", standIn.port());
    std::fflush(stdout);
    std::thread([] {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "netloom-mcp-standin: %s\n", failure.what());
    return 1;
  }
  return 0;
}
