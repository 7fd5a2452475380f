#pragma once

// A small, strict JSON-RPC 2.0 server for MCP: initialize, ping, registered request handlers,
// notifications, batches, and concurrent requests answered through one writer. Reading never
// waits for a request in progress: past the pending limit, a request that would wait gets its
// handler's busy answer at once.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "netloom-mcp/NetloomMCPTransport.hpp"

namespace netloom::mcp {

inline constexpr const char* kLatestProtocolVersion = "2025-06-18";

struct NetloomMCPServerInfo {
  std::string name;
  std::string title;
  std::string version;
  std::string instructions;
};

// Thrown by a handler whose parameters are unusable; becomes JSON-RPC's "Invalid params".
struct NetloomMCPInvalidParams {
  std::string message;
};

class NetloomMCPServer {
 public:
  using Handler = std::function<nlohmann::json(const nlohmann::json& params)>;

  explicit NetloomMCPServer(NetloomMCPServerInfo info, std::size_t maxConcurrentRequests = 32);

  // A handler with a `whenBusy` answer may wait long: it runs on its own thread, and past the
  // pending limit `whenBusy` answers in its place.
  void registerHandler(std::string method, Handler handler, Handler whenBusy = {});
  std::size_t maxConcurrentRequests() const { return maxConcurrent_; }

  // Answers one message (a request, a notification or a batch); none when no reply is due.
  std::optional<std::string> handleMessage(std::string_view bytes);

  enum class Ending { endOfInput, receiveFailed };
  // Serves the transport until its input ends; waits for requests still in progress.
  Ending run(NetloomMCPTransport& transport, std::string* failure = nullptr);

  nlohmann::json initializeResult(const nlohmann::json& params) const;

 private:
  struct Registered {
    Handler handler;
    Handler whenBusy;
  };
  std::optional<nlohmann::json> handleParsed(const nlohmann::json& message, bool busy);
  std::optional<nlohmann::json> handleOne(const nlohmann::json& message, bool busy);
  bool mayBlock(const nlohmann::json& message) const;
  void dispatch(NetloomMCPTransport& transport, std::string_view bytes);

  NetloomMCPServerInfo info_;
  std::map<std::string, Registered, std::less<>> handlers_;
  std::size_t maxConcurrent_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t inFlight_ = 0;
};

}  // namespace netloom::mcp
