#pragma once

// The application's side of the MCP bridge, for tests: serves POST /mcp on 127.0.0.1 at an
// ephemeral port, publishes the handshake file, checks the bearer token, journals every call
// and answers from a per-test script.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace netloom::standin {

struct ScriptedAnswer {
  int status = 200;
  // The raw body; absent: {"success":true,"data":{"command":...,"params":...}}.
  std::optional<std::string> body;
  // Close the connection after reading the request, without answering.
  bool closeConnection = false;
  std::chrono::milliseconds delay{0};

  static ScriptedAnswer reply(int status, const nlohmann::json& body) {
    return {status, body.dump(), false, {}};
  }
  static ScriptedAnswer fromJSON(const nlohmann::json& json);
};

struct JournalEntry {
  std::string method;
  std::string path;
  std::string authorization;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The parsed body's "command" and "params" (params absent when the body had none).
  std::string command;
  std::optional<nlohmann::json> params;
  nlohmann::json toJSON() const;
};

class McpBridgeStandIn {
 public:
  // Listens at once; the handshake is written by publishHandshake().
  explicit McpBridgeStandIn(std::filesystem::path handshakePath, std::string token = {});
  ~McpBridgeStandIn();
  McpBridgeStandIn(const McpBridgeStandIn&) = delete;
  McpBridgeStandIn& operator=(const McpBridgeStandIn&) = delete;

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& handshakePath() const { return handshakePath_; }

  // Writes {"port","token"} privately and atomically; removed again by the destructor.
  void publishHandshake();

  // An answer for one command, or for every command without its own ("" as the command).
  void script(const std::string& command, ScriptedAnswer answer);
  std::vector<JournalEntry> journal() const;
  // Blocks until `count` calls are journaled or the time passes; true when they are.
  bool waitForCalls(std::size_t count, std::chrono::milliseconds limit) const;
  // The most calls that were being answered at one time.
  std::size_t peakConcurrentCalls() const;
  // Each call is appended as one JSON line to this file as well.
  void journalTo(std::filesystem::path file);

 private:
  void acceptLoop();
  void serve(int fd);
  ScriptedAnswer answerFor(const std::string& command) const;

  std::filesystem::path handshakePath_;
  std::string token_;
  int listenFd_ = -1;
  int port_ = 0;
  bool published_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, ScriptedAnswer> script_;
  std::vector<JournalEntry> journal_;
  std::size_t inFlight_ = 0;
  std::size_t peakInFlight_ = 0;
  std::optional<std::filesystem::path> journalFile_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace netloom::standin
