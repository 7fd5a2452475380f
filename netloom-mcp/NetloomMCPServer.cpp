/*
 * Implements a JSON-RPC 2.0 server for MCP over a transport. run receives messages until end of
 * input or a receive failure, and dispatch parses each one under the client budget. handleParsed
 * and handleOne then validate requests, answer initialize and ping themselves, and pass other
 * methods to registered handlers. A method registered with a whenBusy handler runs on a detached
 * thread, up to maxConcurrent_ at once; when that many are running, further ones get the whenBusy
 * answer inline. inFlight_, guarded by mutex_, counts those threads, and run waits on changed_
 * until it reaches zero before returning.
 */
#include "netloom-mcp/NetloomMCPServer.hpp"

#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;

// Standard JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// A client asking for one of these versions gets it back; any other request gets
// kLatestProtocolVersion.
constexpr std::array<std::string_view, 3> kSupportedVersions{"2025-06-18", "2025-03-26",
                                                             "2024-11-05"};

Json errorReply(const Json& id, int code, std::string message,
                std::optional<std::string> data = std::nullopt) {
  Json error = {{"code", code}, {"message", std::move(message)}};
  if (data) error["data"] = std::move(*data);
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

std::string serialise(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON-RPC ids are strings, integers or null; anything else cannot be echoed back.
bool isValidId(const Json& id) {
  // A float id such as 1.5 fails here, and the request is answered with a null id.
  return id.is_string() || id.is_number_integer() || id.is_null();
}

Json refusalReply(const NetloomMCPJsonRefusal& refusal) {
  // A batch over kMaxBatchEntries is still valid JSON, so it is reported as Invalid Request; every
  // other refusal is a Parse error. The id is null because the message could not be read.
  if (refusal.tooManyEntries) {
    return errorReply(nullptr, kInvalidRequest, "Invalid Request", refusal.message);
  }
  return errorReply(nullptr, kParseError, "Parse error", refusal.message);
}

}  // namespace

NetloomMCPServer::NetloomMCPServer(NetloomMCPServerInfo info, std::size_t maxConcurrentRequests)
    : info_(std::move(info)), maxConcurrent_(maxConcurrentRequests ? maxConcurrentRequests : 1) {}

void NetloomMCPServer::registerHandler(std::string method, Handler handler, Handler whenBusy) {
  handlers_[std::move(method)] = Registered{std::move(handler), std::move(whenBusy)};
}

Json NetloomMCPServer::initializeResult(const Json& params) const {
  // For example, a request for "2025-03-26" gets that version back, while "1999-01-01" or a
  // missing value gets kLatestProtocolVersion.
  std::string version = kLatestProtocolVersion;
  const std::string requested = params.value("protocolVersion", std::string());
  for (const auto supported : kSupportedVersions) {
    if (requested == supported) version = requested;
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo",
           {{"name", info_.name}, {"title", info_.title}, {"version", info_.version}}},
          {"instructions", info_.instructions}};
}

// Returns nothing for client replies and well-formed notifications. A message without an id is a
// notification whose id is treated as null, so a malformed notification still gets an Invalid
// Request reply with a null id.
std::optional<Json> NetloomMCPServer::handleOne(const Json& message, bool busy) {
  if (!message.is_object()) return errorReply(nullptr, kInvalidRequest, "Invalid Request");
  const auto idIt = message.find("id");
  const bool isNotification = idIt == message.end();
  const Json id = isNotification ? Json(nullptr) : *idIt;

  const auto method = message.find("method");
  if (method == message.end() && (message.contains("result") || message.contains("error"))) {
    // A reply from the client: this server sends no requests, so there is nothing to match.
    return std::nullopt;
  }
  // An id such as {} or 1.5 cannot be echoed, so the reply carries null.
  if (!isValidId(id)) return errorReply(nullptr, kInvalidRequest, "Invalid Request");
  const auto jsonrpc = message.find("jsonrpc");
  const auto params = message.find("params");
  if (jsonrpc == message.end() || *jsonrpc != "2.0" || method == message.end() ||
      !method->is_string() ||
      (params != message.end() && !params->is_object() && !params->is_array())) {
    return errorReply(id, kInvalidRequest, "Invalid Request");
  }
  // Well-formed notifications stop here, so no handler ever runs for them.
  if (isNotification) return std::nullopt;

  const std::string& name = method->get_ref<const std::string&>();
  const Json noParams = Json::object();
  const Json& arguments = params == message.end() ? noParams : *params;
  // Exceptions become replies: NetloomMCPInvalidParams maps to -32602 with its message, and any
  // other std::exception maps to -32603 with what().
  try {
    if (name == "initialize") {
      if (!arguments.is_object() || !arguments.contains("protocolVersion") ||
          !arguments["protocolVersion"].is_string() ||
          !arguments.value("capabilities", Json()).is_object() ||
          !arguments.value("clientInfo", Json()).is_object()) {
        return errorReply(id, kInvalidParams, "Invalid params",
                          "initialize needs protocolVersion, capabilities and clientInfo.");
      }
      return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", initializeResult(arguments)}};
    }
    if (name == "ping") return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}};
    const auto handler = handlers_.find(name);
    if (handler == handlers_.end()) return errorReply(id, kMethodNotFound, "Method not found");
    // Array params pass the earlier check but are refused for every method except ping, which
    // never reads them.
    if (!arguments.is_object()) {
      return errorReply(id, kInvalidParams, "Invalid params", "params must be an object.");
    }
    // whenBusy is chosen only when one is registered, so a handler without one always runs
    // normally.
    const auto& answer =
        busy && handler->second.whenBusy ? handler->second.whenBusy : handler->second.handler;
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", answer(arguments)}};
  } catch (const NetloomMCPInvalidParams& invalid) {
    return errorReply(id, kInvalidParams, "Invalid params", invalid.message);
  } catch (const std::exception& failure) {
    return errorReply(id, kInternalError, "Internal error", failure.what());
  }
}

std::optional<Json> NetloomMCPServer::handleParsed(const Json& message, bool busy) {
  if (!message.is_array()) return handleOne(message, busy);
  // An empty batch [] gets a single Invalid Request reply, not an empty array.
  if (message.empty()) return errorReply(nullptr, kInvalidRequest, "Invalid Request");
  Json replies = Json::array();
  for (const auto& element : message) {
    if (auto reply = handleOne(element, busy)) replies.push_back(std::move(*reply));
  }
  // A batch made up only of notifications yields no reply at all.
  if (replies.empty()) return std::nullopt;
  return replies;
}

std::optional<std::string> NetloomMCPServer::handleMessage(std::string_view bytes) {
  auto parsed = parseBoundedJson(bytes, kMessageBudget);
  // Runs synchronously with busy false, never starting threads or touching inFlight_.
  if (!parsed) return serialise(refusalReply(parsed.error()));
  auto reply = handleParsed(*parsed, false);
  if (!reply) return std::nullopt;
  return serialise(*reply);
}

// A batch counts as blocking if any element names a method with a whenBusy handler. The whole
// batch then goes to one thread or is answered with the whenBusy handlers.
bool NetloomMCPServer::mayBlock(const Json& message) const {
  auto blocks = [this](const Json& one) {
    if (!one.is_object()) return false;
    auto method = one.find("method");
    if (method == one.end() || !method->is_string()) return false;
    auto handler = handlers_.find(method->get_ref<const std::string&>());
    return handler != handlers_.end() && handler->second.whenBusy;
  };
  if (!message.is_array()) return blocks(message);
  for (const auto& element : message) {
    if (blocks(element)) return true;
  }
  return false;
}

void NetloomMCPServer::dispatch(NetloomMCPTransport& transport, std::string_view bytes) {
  auto parsed = parseBoundedJson(bytes, kMessageBudget);
  if (!parsed) {
    (void)transport.send(serialise(refusalReply(parsed.error())));
    return;
  }
  auto answer = [this, &transport](const Json& message, bool busy) {
    if (auto reply = handleParsed(message, busy)) (void)transport.send(serialise(*reply));
  };
  // Messages whose methods have no whenBusy handler are answered on the reading thread.
  if (!mayBlock(*parsed)) {
    answer(*parsed, false);
    return;
  }
  bool busy = false;
  {
    std::lock_guard lock(mutex_);
    busy = inFlight_ >= maxConcurrent_;
    if (!busy) ++inFlight_;
  }
  if (busy) {
    answer(*parsed, true);
    return;
  }
  // The parsed message moves into the thread, while answer holds the transport by reference. run
  // waits for inFlight_ to reach zero, so the transport is still in use until the last thread has
  // sent its reply.
  std::thread([this, answer, message = std::move(*parsed)] {
    answer(message, false);
    std::lock_guard done(mutex_);
    --inFlight_;
    // Decrementing and notifying under the lock means run's wait cannot miss the last thread
    // finishing.
    changed_.notify_all();
  }).detach();
}

NetloomMCPServer::Ending NetloomMCPServer::run(NetloomMCPTransport& transport,
                                               std::string* failure) {
  Ending ending = Ending::endOfInput;
  for (;;) {
    auto incoming = transport.receive();
    if (!incoming) {
      if (failure) *failure = incoming.error();
      ending = Ending::receiveFailed;
      break;
    }
    if (!*incoming) break;
    // Oversized messages are answered with a Parse error here and never reach dispatch.
    if ((*incoming)->oversized) {
      (void)transport.send(serialise(errorReply(
          nullptr, kParseError, "Parse error",
          "The message is larger than " + std::to_string(kMaxMessageBytes) + " bytes.")));
      continue;
    }
    dispatch(transport, (*incoming)->bytes);
  }
  // Reached on end of input or on a receive failure. Waiting here means every detached handler
  // thread has sent its reply before run returns.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return inFlight_ == 0; });
  return ending;
}

}  // namespace netloom::mcp
